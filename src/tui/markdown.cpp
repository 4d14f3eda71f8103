/*
 * Renders Markdown into styled terminal lines. render_markdown runs md4c's push parser (GitHub
 * dialect, raw HTML off) with a Renderer as the callback target. Block callbacks open and close
 * quotes, lists, items, headings, code blocks and tables; span callbacks push styles and link
 * targets; text callbacks append styled spans to the current line. Open quotes and list items sit
 * on a container stack, and the prefix it implies is built once per stack state and shared by
 * every line; need_gap_ puts one blank line between blocks. Table cells collect into a shared
 * StyledTable that becomes one line when the table closes.
 */
#include "tui/markdown.h"
#include "base/utf8.h"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace drovik {

namespace {

constexpr const char* kQuoteBar = "▌ ";
constexpr const char* kQuoteStyle = "dim";
constexpr const char* kMarkerStyle = "bold";
constexpr std::array<const char*, 3> kBullets = {"•", "◦", "▪"};

std::string utf8(std::uint32_t code) {
  // Zero, values beyond Unicode and surrogates all become U+FFFD, so the output is always valid
  // UTF-8.
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  std::string out;
  append_utf8(out, code);
  return out;
}

// The named references that turn up in prose and code explanations; the rest stay as typed.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 52> kNamedEntities = {{
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},      {"apos", '\''},    {"nbsp", 0xA0},
    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},  {"laquo", 0xAB},   {"raquo", 0xBB},
    {"bull", 0x2022},  {"middot", 0xB7},  {"deg", 0xB0},     {"plusmn", 0xB1},   {"times", 0xD7},   {"divide", 0xF7},
    {"euro", 0x20AC},  {"pound", 0xA3},   {"yen", 0xA5},     {"cent", 0xA2},     {"sect", 0xA7},    {"para", 0xB6},
    {"larr", 0x2190},  {"rarr", 0x2192},  {"uarr", 0x2191},  {"darr", 0x2193},   {"harr", 0x2194},  {"rArr", 0x21D2},
    {"lArr", 0x21D0},  {"hArr", 0x21D4},  {"le", 0x2264},    {"ge", 0x2265},     {"ne", 0x2260},    {"asymp", 0x2248},
    {"infin", 0x221E}, {"minus", 0x2212}, {"check", 0x2713}, {"cross", 0x2717},  {"star", 0x2606},  {"dagger", 0x2020},
    {"shy", 0xAD},     {"iexcl", 0xA1},   {"iquest", 0xBF},  {"micro", 0xB5},
}};

std::string decode_attribute(const MD_ATTRIBUTE& attribute) {
  std::string out;
  // md4c splits an attribute into typed pieces by offsets; the loop ends at the offset that equals
  // the attribute's size. Example: an href "a&amp;b" arrives as three pieces and decodes to "a&b".
  for (unsigned i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
    std::string_view piece(attribute.text + attribute.substr_offsets[i],
                           attribute.substr_offsets[i + 1] - attribute.substr_offsets[i]);
    switch (attribute.substr_types[i]) {
      case MD_TEXT_ENTITY:
        out += decode_entity(piece);
        break;
      case MD_TEXT_NULLCHAR:
        out += utf8(0xFFFD);
        break;
      default:
        out += piece;
        break;
    }
  }
  return out;
}

// Bare addresses found in the text come without their scheme.
std::string link_target(std::string href) {
  if (href.find(':') == std::string::npos) {
    if (href.find('@') != std::string::npos) return "mailto:" + href;
    if (href.starts_with("www.")) return "http://" + href;
  }
  return href;
}

std::string heading_style(unsigned level) {
  // Level 1 is bold and underlined, level 2 bold, and levels 3 to 6 bold and dim.
  if (level <= 1) return "bold underline";
  if (level == 2) return "bold";
  return "bold dim";
}

// The styles of the spans around the text, innermost last. Each level keeps its whole style,
// and a style already in force is not added again: emphasis nested thousands deep costs one
// short style text per level instead of one ever longer text per piece of text.
class StyleStack {
 public:
  void push(std::string_view phrase) {
    // Each level starts as a copy of the one below. An empty or repeated phrase still pushes a
    // level, so every pop stays paired with its push. Example: bold, then italic, then bold gives
    // "bold", "bold italic", "bold italic".
    Level level = levels_.empty() ? Level{} : levels_.back();
    if (!phrase.empty() && std::find(level.phrases.begin(), level.phrases.end(), phrase) == level.phrases.end()) {
      level.phrases.emplace_back(phrase);
      level.style = level.style == kDefault ? std::string(phrase) : level.style + " " + std::string(phrase);
    }
    levels_.push_back(std::move(level));
  }
  void pop() {
    if (!levels_.empty()) levels_.pop_back();
  }
  const std::string& current() const {
    static const std::string fallback = kDefault;
    return levels_.empty() ? fallback : levels_.back().style;
  }

 private:
  static constexpr const char* kDefault = "default";
  struct Level {
    std::string style = kDefault;
    std::vector<std::string> phrases;
  };
  std::vector<Level> levels_;
};

class Renderer {
 public:
  StyledLines run(std::string_view markdown) {
    MD_PARSER parser{};
    // With raw HTML off, tags reach the text callback as ordinary text.
    parser.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
    // The lambdas capture nothing, so they convert to the plain function pointers md4c expects;
    // `self` is the `this` handed to md_parse.
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      return static_cast<Renderer*>(self)->enter_block(type, detail);
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      return static_cast<Renderer*>(self)->leave_block(type, detail);
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
      return static_cast<Renderer*>(self)->enter_span(type, detail);
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* self) {
      return static_cast<Renderer*>(self)->leave_span(type);
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
      return static_cast<Renderer*>(self)->text(type, std::string_view(text, size));
    };
    if (md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, this) != 0) {
      throw std::runtime_error("Markdown could not be rendered");
    }
    // Emits the text of a document that ends without closing a block.
    flush_inline();
    return std::move(out_);
  }

 private:
  struct Container {
    bool quote;
    std::string marker;  // a list item's marker with its trailing blank
    int width = 0;       // cells the item indents its text by
    bool marker_used = false;
  };
  struct List {
    bool ordered;
    bool tight;
    // The number the next item of an ordered list shows.
    unsigned next;
  };

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_DOC:
        break;
      case MD_BLOCK_QUOTE:
        open_block();
        push_container({true, "", 0});
        break;
      case MD_BLOCK_UL: {
        open_block();
        auto* ul = static_cast<MD_BLOCK_UL_DETAIL*>(detail);
        lists_.push_back({false, ul->is_tight != 0, 0});
        break;
      }
      case MD_BLOCK_OL: {
        open_block();
        auto* ol = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        lists_.push_back({true, ol->is_tight != 0, ol->start});
        break;
      }
      case MD_BLOCK_LI: {
        // Only flushes, without open_block's gap: items of a tight list follow each other
        // directly, and items of a loose one are set apart by a blank line.
        flush_inline();
        if (lists_.empty()) break;
        List& list = lists_.back();
        if (list.tight)
          need_gap_ = false;
        else
          gap();
        std::string marker;
        if (list.ordered) {
          // Example: a list starting at 3 gives its first item "3. " and moves `next` to 4.
          marker = std::to_string(list.next++) + ".";
        } else {
          // The first unordered level gets "•", the second "◦", and the third and deeper "▪";
          // ordered lists do not count toward the depth.
          marker = kBullets[std::min(bullet_depth(), kBullets.size() - 1)];
        }
        marker += " ";
        auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        // Any task mark other than a blank shows as "[x]". The box is part of the marker, so
        // continuation rows indent past it too.
        if (li && li->is_task) marker += (li->task_mark == ' ') ? "[ ] " : "[x] ";
        // The width comes from display cells, so continuation rows line up under the item's text
        // even with multi-byte bullets.
        push_container({false, marker, text_width(marker)});
        break;
      }
      case MD_BLOCK_HR:
        open_block();
        break;
      case MD_BLOCK_H:
        open_block();
        styles_.push(heading_style(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level));
        break;
      case MD_BLOCK_CODE:
        open_block();
        in_code_block_ = true;
        code_.clear();
        break;
      case MD_BLOCK_HTML:
      case MD_BLOCK_P:
        open_block();
        break;
      case MD_BLOCK_TABLE: {
        open_block();
        table_ = std::make_shared<StyledTable>();
        table_->header_rows = static_cast<MD_BLOCK_TABLE_DETAIL*>(detail)->head_row_count;
        break;
      }
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TBODY:
        break;
      case MD_BLOCK_TR:
        if (table_) table_->rows.emplace_back();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        // The cell starts with an empty line of its own; flush_inline does nothing while table_ is
        // set, so the cell keeps its text until it closes.
        line_.clear();
        if (type == MD_BLOCK_TH) styles_.push("bold");
        // Alignment is read only from the cells of the first row, giving one entry per column.
        if (table_ && table_->rows.size() == 1) {
          switch (static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) {
            case MD_ALIGN_CENTER:
              table_->align.push_back(CellAlign::center);
              break;
            case MD_ALIGN_RIGHT:
              table_->align.push_back(CellAlign::right);
              break;
            default:
              table_->align.push_back(CellAlign::left);
              break;
          }
        }
        break;
      }
    }
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type, void*) {
    switch (type) {
      case MD_BLOCK_DOC:
        break;
      case MD_BLOCK_QUOTE:
        flush_inline();
        pop_container();
        need_gap_ = true;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        flush_inline();
        if (!lists_.empty()) lists_.pop_back();
        need_gap_ = true;
        break;
      case MD_BLOCK_LI:
        flush_inline();
        if (!containers_.empty() && !containers_.back().quote) {
          if (!containers_.back().marker_used) emit({});  // an empty item still shows its marker
          pop_container();
        }
        break;
      case MD_BLOCK_HR: {
        // The rule carries no text; the flag marks it, and the container prefix keeps it inside
        // its quotes and items.
        StyledLine rule = framed({});
        rule.rule = true;
        out_.push_back(std::move(rule));
        need_gap_ = true;
        break;
      }
      case MD_BLOCK_H:
        flush_inline();
        styles_.pop();
        need_gap_ = true;
        break;
      case MD_BLOCK_CODE:
        emit_code();
        in_code_block_ = false;
        need_gap_ = true;
        break;
      case MD_BLOCK_HTML:
      case MD_BLOCK_P:
        flush_inline();
        need_gap_ = true;
        break;
      case MD_BLOCK_TABLE:
        if (table_) {
          StyledLine line = framed({});
          // Moving table_ out also empties it, so flush_inline works again after the table.
          line.table = std::move(table_);
          out_.push_back(std::move(line));
        }
        need_gap_ = true;
        break;
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TBODY:
      case MD_BLOCK_TR:
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        if (type == MD_BLOCK_TH) styles_.pop();
        if (table_ && !table_->rows.empty()) {
          // Tabs in cells become blanks so that column widths can be measured.
          for (Span& span : line_) std::replace(span.text.begin(), span.text.end(), '\t', ' ');
          table_->rows.back().push_back(std::move(line_));
        }
        line_.clear();
        break;
    }
    return 0;
  }

  int enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM:
        styles_.push("italic");
        break;
      case MD_SPAN_STRONG:
        styles_.push("bold");
        break;
      case MD_SPAN_DEL:
        styles_.push("strike");
        break;
      case MD_SPAN_U:
        styles_.push("underline");
        break;
      case MD_SPAN_CODE:
        styles_.push(kInlineCodeStyle);
        break;
      case MD_SPAN_A:
        styles_.push(kLinkStyle);
        // Link text takes the innermost open link's target, completed by link_target.
        links_.push_back(link_target(decode_attribute(static_cast<MD_SPAN_A_DETAIL*>(detail)->href)));
        break;
      case MD_SPAN_IMG:
        styles_.push(kLinkStyle);
        links_.push_back(link_target(decode_attribute(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src)));
        break;
      default:
        // Every other span pushes an empty phrase, so the pop in leave_span stays balanced.
        styles_.push("");
        break;
    }
    return 0;
  }

  int leave_span(MD_SPANTYPE type) {
    styles_.pop();
    if ((type == MD_SPAN_A || type == MD_SPAN_IMG) && !links_.empty()) links_.pop_back();
    return 0;
  }

  int text(MD_TEXTTYPE type, std::string_view text) {
    switch (type) {
      case MD_TEXT_NULLCHAR:
        append(utf8(0xFFFD));
        break;
      case MD_TEXT_BR:
        // A hard break inside a table cell becomes a blank. Elsewhere it ends the line even when
        // the line is empty, so consecutive breaks give blank lines.
        if (table_)
          append(" ");
        else
          flush_inline(true);
        break;
      case MD_TEXT_SOFTBR:
        append(" ");
        break;
      case MD_TEXT_ENTITY:
        append(decode_entity(text));
        break;
      case MD_TEXT_CODE:
        // Code-block text is kept raw until the block closes; inline code has its newlines turned
        // into blanks.
        if (in_code_block_) {
          code_ += text;
        } else {
          std::string code(text);
          std::replace(code.begin(), code.end(), '\n', ' ');
          append(code);
        }
        break;
      default:
        append(std::string(text));
        break;
    }
    return 0;
  }

  std::size_t bullet_depth() const {
    std::size_t depth = 0;
    for (const List& list : lists_) depth += list.ordered ? 0 : 1;
    // Counts unordered lists and leaves out the innermost one. Example: lists ul, ol, ul give 2 -
    // 1 = 1, so the bullet is "◦".
    return depth == 0 ? 0 : depth - 1;
  }

  const std::string& current_style() const { return styles_.current(); }

  void append(std::string text) {
    if (text.empty()) return;
    const std::string& style = current_style();
    std::string link = links_.empty() ? std::string() : links_.back();
    // Text in the same style and under the same link as the last span extends that span instead of
    // starting a new one.
    if (!line_.empty() && line_.back().style == style && line_.back().link == link) {
      line_.back().text += text;
    } else {
      line_.push_back({std::move(text), style, std::move(link)});
    }
  }

  // Starts a block: what came before in the same flow ends, one empty line sets them apart.
  void open_block() {
    flush_inline();
    gap();
  }

  void gap() {
    // No blank line is put before the first output. The blank carries the quote bars, so a gap
    // inside a quote still shows its bar.
    if (need_gap_ && !out_.empty()) {
      StyledLine blank;
      blank.prefix = bars_only();
      out_.push_back(std::move(blank));
    }
    need_gap_ = false;
  }

  void push_container(Container container) {
    containers_.push_back(std::move(container));
    // The prefix caches describe one container stack, so every push and pop drops them.
    continuation_.reset();
    bars_only_.reset();
  }

  void pop_container() {
    containers_.pop_back();
    continuation_.reset();
    bars_only_.reset();
  }

  // Neighbouring pieces in one style become one span, so deep nesting costs bytes, not spans.
  static void add_piece(StyledText& text, std::string piece, const char* style) {
    if (!text.empty() && text.back().style == style) {
      text.back().text += piece;
    } else {
      text.push_back({std::move(piece), style, ""});
    }
  }

  // What starts the further rows of a line in the current containers; every line there shares it.
  SharedText continuation() {
    // A quote adds a bar and a list item adds blanks as wide as its marker. Example: a quote
    // inside a "1. " item gives "   ▌ ".
    if (!continuation_) {
      StyledText text;
      for (const Container& c : containers_) {
        if (c.quote)
          add_piece(text, kQuoteBar, kQuoteStyle);
        else
          add_piece(text, std::string(static_cast<std::size_t>(c.width), ' '), "default");
      }
      continuation_ = share(std::move(text));
    }
    return continuation_;
  }

  // Only the quote bars show on an empty line.
  SharedText bars_only() {
    if (!bars_only_) {
      StyledText text = *continuation();
      // Trailing blanks are cut, and spans that end up empty are dropped, up to the first span
      // with visible text. Example: "▌ " followed by "   " becomes "▌".
      while (!text.empty()) {
        std::string& last = text.back().text;
        while (!last.empty() && last.back() == ' ') last.pop_back();
        if (!last.empty()) break;
        text.pop_back();
      }
      bars_only_ = share(std::move(text));
    }
    return bars_only_;
  }

  // A line in the current containers: the first line of a list item carries its marker.
  StyledLine framed(StyledText spans) {
    StyledLine line;
    line.hanging = continuation();
    // Once every item's marker has been shown, the line's prefix is the shared continuation
    // itself.
    bool markers_used = std::all_of(containers_.begin(), containers_.end(),
                                    [](const Container& c) { return c.quote || c.marker_used; });
    if (markers_used) {
      line.prefix = line.hanging;
    } else {
      StyledText prefix;
      for (Container& c : containers_) {
        if (c.quote) {
          add_piece(prefix, kQuoteBar, kQuoteStyle);
        } else if (!c.marker_used) {
          add_piece(prefix, c.marker, kMarkerStyle);
          c.marker_used = true;
        } else {
          add_piece(prefix, std::string(static_cast<std::size_t>(c.width), ' '), "default");
        }
      }
      line.prefix = share(std::move(prefix));
    }
    line.spans = std::move(spans);
    return line;
  }

  void emit(StyledText spans) { out_.push_back(framed(std::move(spans))); }

  void flush_inline(bool even_empty = false) {
    if (table_) return;  // cells collect their own text
    if (line_.empty() && !even_empty) return;
    emit(std::move(line_));
    line_.clear();
  }

  void emit_code() {
    std::vector<std::string> lines;
    std::string_view rest = code_;
    // Splits on newlines; a final newline adds no empty line, because the loop stops once nothing
    // is left. Example: "a\nb\n" gives the lines "a" and "b".
    while (!rest.empty()) {
      std::size_t newline = rest.find('\n');
      lines.emplace_back(rest.substr(0, newline));
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
    }
    // An empty code block still shows one filled line.
    if (lines.empty()) lines.emplace_back();
    for (auto& text : lines) {
      // Each code line gets one leading blank of padding inside its fill.
      StyledLine line = framed({{" " + text, "default", ""}});
      line.fill = kCodeBlockFill;
      out_.push_back(std::move(line));
    }
  }

  StyledLines out_;
  StyledText line_;
  std::vector<Container> containers_;
  SharedText continuation_;  // of `containers_`, made when first needed
  SharedText bars_only_;
  std::vector<List> lists_;
  StyleStack styles_;
  std::vector<std::string> links_;
  bool need_gap_ = false;
  bool in_code_block_ = false;
  std::string code_;
  std::shared_ptr<StyledTable> table_;
};

}  // namespace

std::string decode_entity(std::string_view entity) {
  // Only text of the form "&…;" with at least one character inside is decoded; anything else comes
  // back unchanged.
  if (entity.size() < 3 || entity.front() != '&' || entity.back() != ';') return std::string(entity);
  std::string_view name = entity.substr(1, entity.size() - 2);
  if (name.starts_with('#')) {
    name.remove_prefix(1);
    int base = 10;
    if (!name.empty() && (name.front() == 'x' || name.front() == 'X')) {
      base = 16;
      name.remove_prefix(1);
    }
    std::uint32_t code = 0;
    // Example: "&#x41;" switches to base 16 and parses "41" as 0x41. Non-digits or an empty number
    // leave the entity as typed, while a number too large for 32 bits fully parses but reports an
    // error and becomes U+FFFD.
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), code, base);
    if (name.empty() || end != name.data() + name.size()) return std::string(entity);
    return utf8(error == std::errc() ? code : 0xFFFD);
  }
  // Names match case-sensitively, so "rArr" and "rarr" are different arrows.
  for (const auto& [known, code] : kNamedEntities) {
    if (known == name) return utf8(code);
  }
  return std::string(entity);
}

StyledLines render_markdown(std::string_view markdown) { return Renderer().run(markdown); }

}  // namespace drovik
