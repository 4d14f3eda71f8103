#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/logger.h"

namespace drovik::testing {

/// Records what the named module loggers write, at every level, while it lives. Attach and
/// detach only while no other thread logs through those loggers.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  explicit LogCapture(const std::string& name) : LogCapture(std::vector<std::string>{name}) {}
  explicit LogCapture(const std::vector<std::string>& names) : sink_(std::make_shared<Sink>()) {
    for (const std::string& name : names) {
      auto logger = get_logger(name);
      attached_.push_back({logger, logger->level()});
      logger->sinks().push_back(sink_);
      logger->set_level(spdlog::level::trace);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level] : attached_) {
      std::erase(logger->sinks(), sink_);
      logger->set_level(level);
    }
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
    std::vector<Line> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<Line> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> attached_;
};

}  // namespace drovik::testing
