#pragma once

#include <string>
#include <utility>
#include <vector>

namespace drovik {

/// One run of text in one style. `style` holds style words as the output log reads them
/// ("bold yellow", "red", "default"); `link` makes the span a clickable link to that address.
struct Span {
  Span() = default;
  Span(std::string text, std::string style = "default", std::string link = {})
      : text(std::move(text)), style(std::move(style)), link(std::move(link)) {}

  std::string text;
  std::string style = "default";
  std::string link;
};

/// A span of plain text in `style`.
inline Span span(std::string text, std::string style) { return Span{std::move(text), std::move(style), {}}; }

/// A ready styled text: spans that concatenate into one log entry.
using StyledText = std::vector<Span>;

}  // namespace drovik
