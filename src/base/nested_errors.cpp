/*
 * Turns caught errors into text for logs and messages, following nested causes recursively.
 */
#include "base/nested_errors.h"

#include "base/cancelled.h"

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

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Cancelled& c) {
    return c.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace drovik
