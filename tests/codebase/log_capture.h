/*
 * Adds an in-memory sink to one named module logger for as long as the object lives, and lowers
 * that logger's level to debug so debug lines reach the sink. On destruction it removes only that
 * sink and puts the earlier level back. Tests read the records through lines(), or filter them by
 * one exact level or by warning and above. Each read copies the records under the sink's mutex, so
 * a test can read while other threads go on logging.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "app/logger.h"

namespace drovik::testing {

/// Records what one module logger writes, at every level, while the object lives.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  explicit LogCapture(const std::string& logger_name)
      : logger_(get_logger(logger_name)), sink_(std::make_shared<Sink>()), old_level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Erase-remove compares shared pointers, so only this capture's sink is taken out and any
    // other sinks on the logger stay.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  // A copy would remove the same sink and restore the level a second time, so copying is deleted.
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

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Line> lines() {
      // Returns a copy taken under the sink's mutex, so callers iterate over a snapshot while
      // other threads keep logging.
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    // base_sink calls this with its mutex already held, so no lock is taken here; the payload is
    // the bare message text, without the logger's formatting pattern.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<Line> lines_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace drovik::testing
