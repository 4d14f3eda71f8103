#include "base/nested_errors.h"

namespace drovik {

std::string with_causes(const std::exception& error) {
  std::string text = error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += " (caused by: " + with_causes(cause) + ")";
  } catch (...) {
    text += " (caused by an unknown error)";
  }
  return text;
}

}  // namespace drovik
