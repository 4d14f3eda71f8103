#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "app/logger.h"

namespace drovik::testing {

/// Records what the named module loggers write, at every level, while it lives. Attach and
/// detach only while no other thread logs through those loggers.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  explicit LogCapture(std::vector<std::string> names)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000)) {
    sink_->set_pattern("%v");
    for (const std::string& name : names) {
      auto logger = get_logger(name);
      attached_.push_back({logger, logger->level()});
      logger->sinks().push_back(sink_);
      logger->set_level(spdlog::level::trace);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level] : attached_) {
      auto& sinks = logger->sinks();
      std::erase(sinks, sink_);
      logger->set_level(level);
    }
  }

  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& message : sink_->last_raw())
      out.push_back({message.level, std::string(message.payload.begin(), message.payload.end())});
    return out;
  }
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const Line& line : lines())
      if (line.level == level) out.push_back(line.text);
    return out;
  }
  std::string all() const {
    std::string out;
    for (const Line& line : lines()) out += line.text + "\n";
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> attached_;
};

}  // namespace drovik::testing
