#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <ftxui/dom/elements.hpp>
#include <ftxui/dom/node.hpp>
#include <ftxui/screen/screen.hpp>

#include "tui/styled_lines.h"

namespace drovik::testing {

inline Span span(std::string text, std::string style = "default", std::string link = "") {
  return Span{std::move(text), std::move(style), std::move(link)};
}

/// Where text stands on a rendered screen: the cell of its first character.
struct Cell {
  int x;
  int y;
};

/// The first place `needle` appears on one row of `screen`.
inline std::optional<Cell> find_text(const ftxui::Screen& screen, std::string_view needle) {
  for (int y = 0; y < screen.dimy(); ++y) {
    std::string line;
    std::vector<int> column_of;  // byte offset in `line` -> x
    for (int x = 0; x < screen.dimx(); ++x) {
      const std::string& character = screen.PixelAt(x, y).character;
      for (std::size_t i = 0; i < character.size(); ++i) column_of.push_back(x);
      line += character;
    }
    std::size_t at = line.find(needle);
    if (at != std::string::npos) return Cell{column_of[at], y};
  }
  return std::nullopt;
}

/// The cell where `needle` starts; fails the test when it is not on screen.
inline const ftxui::Pixel& pixel_at_text(const ftxui::Screen& screen, std::string_view needle) {
  static const ftxui::Pixel none;
  std::optional<Cell> cell = find_text(screen, needle);
  if (!cell) {
    ADD_FAILURE() << "\"" << needle << "\" is not on screen";
    return none;
  }
  return screen.PixelAt(cell->x, cell->y);
}

/// Plain text of wrapped rows.
inline std::vector<std::string> row_texts(const std::vector<StyledRow>& rows) {
  std::vector<std::string> out;
  for (const StyledRow& row : rows) {
    std::string text;
    for (const Span& span : row.spans) text += span.text;
    out.push_back(text);
  }
  return out;
}

/// Plain text of lines laid out at `width`.
inline std::vector<std::string> laid_out(const StyledLines& lines, int width) {
  std::vector<std::string> out;
  for (const StyledLine& line : lines) {
    for (auto& text : row_texts(wrap_line(line, width))) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace drovik::testing
