#pragma once

#include <string>
#include <string_view>

#include "tui/styled_lines.h"

namespace drovik {

/// Renders Markdown (GitHub's dialect: tables, strikethrough, task lists, bare links) into
/// styled lines for the output log. Blocks are separated by one empty line.
///
/// - headings: level 1 "bold underline", level 2 "bold", deeper "bold dim";
/// - emphasis "italic" (shown underlined), strong "bold", strikethrough "strike";
/// - inline code in `kInlineCodeStyle`; fenced and indented code blocks line by line with their
///   indentation kept, on a background (`kCodeBlockFill`) that runs to the end of every row;
/// - lists with "•", "◦", "▪" by depth or their numbers; wrapped and further lines of an item
///   stay indented under its text; task items show "[ ]" or "[x]";
/// - block quotes with a bar in front of every row;
/// - links and images as their text in `kLinkStyle`, clickable (the span's `link`);
/// - tables boxed and laid out for the width the log has; thematic breaks as a rule;
/// - character references decoded; raw HTML is shown as typed.
///
/// Throws std::runtime_error when the parser fails (out of memory).
StyledLines render_markdown(std::string_view markdown);

/// Decodes one character reference ("&amp;", "&#123;", "&#x1F600;"); an unknown name is
/// returned as it came.
std::string decode_entity(std::string_view entity);

inline constexpr const char* kInlineCodeStyle = "bright_cyan on #1e1e1e";
inline constexpr const char* kCodeBlockFill = "on #1e1e1e";
inline constexpr const char* kLinkStyle = "bright_blue underline";

}  // namespace drovik
