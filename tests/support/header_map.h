#pragma once

#include <map>
#include <string>

namespace drovik::testing {

/// Orders header names as HTTP compares them: without regard to case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

/// The headers of a request a fake received.
using HeaderMap = std::multimap<std::string, std::string, HeaderNameLess>;

}  // namespace drovik::testing
