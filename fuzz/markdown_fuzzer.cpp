// Markdown as LLM answers bring it: any text renders, and every row laid out from it fits the
// width it was laid out for, from a one-cell log to a wide one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "tui/markdown.h"
#include "tui/styled_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view markdown(reinterpret_cast<const char*>(data), size);
  drovik::StyledLines lines = drovik::render_markdown(markdown);
  for (int width : {1, 2, 3, 5, 8, 13, 40, 120}) {
    for (const drovik::StyledLine& line : lines) {
      for (const drovik::StyledRow& row : drovik::wrap_line(line, width)) {
        drovik::fuzz::require(drovik::text_width(row.spans) <= width, "no row is wider than its width");
      }
    }
  }
  return 0;
}
