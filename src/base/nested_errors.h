#pragma once

#include <exception>
#include <string>

namespace drovik {

/// The error's text followed by those of the causes nested in it (std::throw_with_nested),
/// each as " (caused by: ...)"; a cause that is no std::exception is named as unknown. For the
/// log. Any thread.
std::string with_causes(const std::exception& error);

/// What a caught error says: its what(), a cancellation's own text, or "unknown error".
/// `error` must not be null. Any thread.
std::string error_text(const std::exception_ptr& error);

}  // namespace drovik
