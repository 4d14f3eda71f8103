#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "base/logger.h"

namespace drovik::testing {

/// Records what the named module loggers write, at every level, while it lives.
///
/// Its sink sits in the sink every module logger shares (a dist_sink, whose list is locked),
/// never in a logger's own sink list: a thread this test cannot join (the sign-in server's
/// detached ones) may log at any moment, and spdlog's per-logger list is not safe to change
/// while another thread logs through it.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  explicit LogCapture(const std::string& name) : LogCapture(std::vector<std::string>{name}) {}
  explicit LogCapture(const std::vector<std::string>& names) : sink_(std::make_shared<Sink>(names)) {
    for (const std::string& name : names) {
      auto logger = get_logger(name);
      attached_.push_back({logger, logger->level()});
      logger->set_level(spdlog::level::trace);
    }
    shared_ = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(get_logger(names.front())->sinks().front());
    if (!shared_) throw std::logic_error("LogCapture: the module loggers no longer share one dist_sink");
    shared_->add_sink(sink_);
  }
  ~LogCapture() {
    shared_->remove_sink(sink_);
    for (auto& [logger, level] : attached_) logger->set_level(level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const { return sink_->lines(); }
  /// The texts logged at `level`, in order.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> texts;
    for (const Line& line : lines())
      if (line.level == level) texts.push_back(line.text);
    return texts;
  }
  /// Every line at warning level or above.
  std::vector<std::string> problems() const {
    std::vector<std::string> texts;
    for (const Line& line : lines())
      if (line.level >= spdlog::level::warn) texts.push_back(line.text);
    return texts;
  }
  /// Every line, each ended by a line feed.
  std::string all() const {
    std::string out;
    for (const Line& line : lines()) out += line.text + "\n";
    return out;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(std::vector<std::string> names) : names_(std::move(names)) {}
    std::vector<Line> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // Every module logger writes through the shared sink; only the named ones are kept.
      if (std::find(names_.begin(), names_.end(), std::string_view(msg.logger_name.data(), msg.logger_name.size())) ==
          names_.end())
        return;
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    const std::vector<std::string> names_;
    std::vector<Line> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> attached_;
};

}  // namespace drovik::testing
