#include "base/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/utf8.h"

namespace drovik {

namespace {

// ---- YAML scalars, resolved as YAML 1.1 does for plain (unquoted) text.

bool flexible_case_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  std::string upper(lower), capitalised(lower);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  capitalised[0] = upper[0];
  return text == lower || text == upper || text == capitalised;
}

std::optional<bool> resolve_bool(std::string_view text) {
  for (std::string_view yes : {"y", "yes", "true", "on"})
    if (flexible_case_equals(text, yes)) return true;
  for (std::string_view no : {"n", "no", "false", "off"})
    if (flexible_case_equals(text, no)) return false;
  return std::nullopt;
}

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool all_of_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

std::optional<Json> resolve_number(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (all_of_digits(digits, base)) {
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (error == std::errc() && end == digits.data() + digits.size()) {
      if (!negative && magnitude <= static_cast<std::uint64_t>(INT64_MAX))
        return Json(static_cast<std::int64_t>(magnitude));
      if (negative && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1)
        return Json(static_cast<std::int64_t>(0 - magnitude));
    }
    if (base != 10) return std::nullopt;
    // Beyond 64 bits: keep the magnitude at least.
    return Json(std::strtod(std::string(text).c_str(), nullptr));
  }
  if (digits == ".inf" || digits == ".Inf" || digits == ".INF") return Json(negative ? -INFINITY : INFINITY);
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return Json(NAN);
  // [0-9]+(.[0-9]*)?([eE][-+]?[0-9]+)? or .[0-9]+(...)
  std::size_t i = 0, whole = 0, fraction = 0;
  while (i < digits.size() && std::isdigit(static_cast<unsigned char>(digits[i]))) ++i, ++whole;
  bool dot = i < digits.size() && digits[i] == '.';
  if (dot) {
    ++i;
    while (i < digits.size() && std::isdigit(static_cast<unsigned char>(digits[i]))) ++i, ++fraction;
  }
  if (whole + fraction == 0) return std::nullopt;
  bool exponent = i < digits.size() && (digits[i] == 'e' || digits[i] == 'E');
  if (exponent) {
    ++i;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < digits.size() && std::isdigit(static_cast<unsigned char>(digits[i]))) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != digits.size() || (!dot && !exponent)) return std::nullopt;
  double value = std::strtod(std::string(text).c_str(), nullptr);
  return Json(value);
}

Json resolve_plain_scalar(const std::string& text) {
  if (is_null_text(text)) return nullptr;
  if (auto flag = resolve_bool(text)) return *flag;
  if (auto number = resolve_number(text)) return *number;
  return text;
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";
constexpr std::size_t kMaxYamlDepth = 200;
// Nodes and text that aliases may add by repeating what their anchors hold; the text itself
// bounds everything else.
constexpr std::size_t kMaxAliasNodes = 100'000;
constexpr std::size_t kMaxAliasBytes = 16 << 20;

struct YamlError : std::runtime_error {
  YamlError(const YAML::Mark& mark, const std::string& problem)
      : std::runtime_error("invalid YAML at line " + std::to_string(mark.line + 1) + ", column " +
                           std::to_string(mark.column + 1) + ": " + problem) {}
};

std::string quoted_excerpt(std::string_view text) {
  constexpr std::size_t kShown = 40;
  return "\"" + std::string(text.substr(0, kShown)) + (text.size() > kShown ? "...\"" : "\"");
}

// A scalar as its tag reads it: plain text resolves as YAML 1.1 does, quoted text and "!!str"
// stay text, and the other standard tags must describe the text they carry.
Json tagged_scalar(const YAML::Mark& mark, const std::string& tag, const std::string& text) {
  if (tag.empty() || tag == "?") return resolve_plain_scalar(text);
  if (tag == "!") return text;
  std::string_view core;
  if (tag.rfind(kCoreTag, 0) == 0) core = std::string_view(tag).substr(kCoreTag.size());
  if (core == "str") return text;
  std::optional<Json> value;
  if (core == "int" || core == "float") {
    value = resolve_number(text);
    if (value && core == "int" && !value->is_number_integer()) value.reset();
    if (value && core == "float") value = Json(value->get<double>());
  } else if (core == "bool") {
    if (auto flag = resolve_bool(text)) value = Json(*flag);
  } else if (core == "null") {
    if (is_null_text(text)) value = Json(nullptr);
  } else {
    throw YamlError(mark, "unsupported tag " + quoted_excerpt(tag));
  }
  // The value itself stays out of the message: configuration files hold tokens, and the
  // message reaches the log.
  if (!value) throw YamlError(mark, "the value is not a valid !!" + std::string(core));
  return *value;
}

// yaml-cpp reads the escapes "\N" and "\_" of a double-quoted scalar as the single bytes 0x85
// and 0xA0 rather than the UTF-8 forms of U+0085 and U+00A0. The text it reads is valid
// UTF-8 and it gives every other piece of a scalar whole, so such a lone byte can only come
// from one of those escapes.
std::string with_line_escapes_encoded(const std::string& scalar) {
  if (is_valid_utf8(scalar)) return scalar;
  std::string out;
  out.reserve(scalar.size() + 8);
  std::string_view rest = scalar;
  while (!rest.empty()) {
    const std::size_t valid = valid_utf8_prefix(rest);
    out.append(rest.substr(0, valid));
    rest.remove_prefix(valid);
    if (rest.empty()) break;
    const auto byte = static_cast<unsigned char>(rest.front());
    if (byte == 0x85 || byte == 0xA0)
      append_utf8(out, byte);
    else
      out += rest.front();
    rest.remove_prefix(1);
  }
  return out;
}

// Builds plain data from the parser's events, one document at a time. Anchored nodes are
// kept and copied for each alias, within a budget, so a few nested aliases cannot grow into
// billions of nodes; nesting is bounded as well, since later readers of the data recurse.
class YamlBuilder : public YAML::EventHandler {
 public:
  Json take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    complete(mark, Json(nullptr), {1, 0, 0}, "null", anchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& scalar) override {
    std::string value = with_line_escapes_encoded(scalar);
    // A key is text, whatever its tag resolves to; the tag still has to be one we accept.
    Json resolved = tagged_scalar(mark, tag, value);
    const std::size_t bytes = value.size();
    complete(mark, std::move(resolved), {1, 0, bytes}, std::move(value), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor == 0 || anchor > anchors_.size() || !anchors_[anchor - 1].complete)
      throw YamlError(mark, "an alias refers to a node that contains it");
    const Anchored& anchored = anchors_[anchor - 1];
    alias_size_.nodes += anchored.size.nodes;
    alias_size_.bytes += anchored.size.bytes;
    if (alias_size_.nodes > kMaxAliasNodes) throw YamlError(mark, "aliases expand beyond 100,000 nodes");
    if (alias_size_.bytes > kMaxAliasBytes) throw YamlError(mark, "aliases expand beyond 16 MiB of text");
    if (frames_.size() + anchored.size.height > kMaxYamlDepth) throw YamlError(mark, "nested too deeply");
    complete(mark, anchored.value, anchored.size, anchored.scalar, 0);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, "seq", Json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, "map", Json::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Size {
    std::size_t nodes;
    std::size_t height;  // levels below the node
    std::size_t bytes;   // of text, keys included
  };
  struct Frame {
    Json value;  // the list or mapping being filled
    YAML::Mark mark;
    YAML::anchor_t anchor;
    Size size{1, 0, 0};
    std::optional<std::string> key;  // a mapping's key that waits for its value
  };
  struct Anchored {
    bool complete = false;
    Json value;
    Size size{0, 0, 0};
    std::optional<std::string> scalar;  // the text as written, for use as a key
  };

  void open(const YAML::Mark& mark, const std::string& tag, std::string_view kind, Json empty, YAML::anchor_t anchor) {
    if (!tag.empty() && tag != "?" && tag != "!" && tag != std::string(kCoreTag) + std::string(kind))
      throw YamlError(mark, "unsupported tag " + quoted_excerpt(tag));
    if (!frames_.empty() && frames_.back().value.is_object() && !frames_.back().key)
      throw YamlError(mark, "mapping keys must be plain text");
    if (frames_.size() >= kMaxYamlDepth) throw YamlError(mark, "nested too deeply");
    if (anchor != 0) anchored(anchor);  // known from here on, complete only once closed
    frames_.push_back({std::move(empty), mark, anchor, {1, 0, 0}, std::nullopt});
  }

  void close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.key) frame.value[*frame.key] = nullptr;
    complete(frame.mark, std::move(frame.value), frame.size, std::nullopt, frame.anchor);
  }

  Anchored& anchored(YAML::anchor_t anchor) {
    if (anchor > anchors_.size()) anchors_.resize(anchor);
    return anchors_[anchor - 1];
  }

  // Hands a finished node to its parent: an item of a list, a mapping's key or its value.
  void complete(const YAML::Mark& mark, Json value, Size size, std::optional<std::string> scalar,
                YAML::anchor_t anchor) {
    if (anchor != 0) anchored(anchor) = {true, value, size, scalar};
    if (frames_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& parent = frames_.back();
    parent.size.nodes += size.nodes;
    parent.size.bytes += size.bytes;
    parent.size.height = std::max(parent.size.height, size.height + 1);
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(value));
    } else if (!parent.key) {
      if (!scalar) throw YamlError(mark, "mapping keys must be plain text");
      parent.key = std::move(scalar);
    } else {
      parent.value[*parent.key] = std::move(value);
      parent.key.reset();
    }
  }

  Json root_;
  std::vector<Frame> frames_;
  std::vector<Anchored> anchors_;
  Size alias_size_{0, 0, 0};
};

// Events that nobody needs, for reading past a document.
class IgnoredEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Whatever the first document left unread must be nothing at all. Asking for the next
// document is the one test that terminates: the reader that loads every document loops
// forever on a token it cannot place, such as a comma outside brackets. The handler stops
// the parser as soon as a second document starts.
void expect_end_of_stream(YAML::Parser& parser, std::string_view text) {
  struct Found {
    YAML::Mark mark;
  };
  struct StopAtStart : IgnoredEvents {
    void OnDocumentStart(const YAML::Mark& mark) override { throw Found{mark}; }
  } stop;
  try {
    parser.HandleNextDocument(stop);
  } catch (const Found& found) {
    const YAML::Mark& mark = found.mark;
    std::string_view rest = mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < text.size()
                                ? text.substr(static_cast<std::size_t>(mark.pos))
                                : std::string_view();
    if (rest.rfind("---", 0) == 0) throw YamlError(mark, "expected a single document, found a second one");
    const bool shown = !rest.empty() && std::isprint(static_cast<unsigned char>(rest.front()));
    throw YamlError(mark, shown ? "unexpected \"" + std::string(1, rest.front()) + "\"" : "unexpected text");
  }
}

// ---- Writing YAML. yaml-cpp's emitter turns non-characters into U+FFFD and writes a key
// that escaping makes longer than YAML's limit of 1,024 characters as an implicit key that
// no reader accepts, so the writer is a small one of our own: block style; plain text only
// where it surely reads back as the same text, double quotes with escapes everywhere else.

// YAML's longest implicit key, quotes included; counted here in bytes, which are never fewer
// than the characters the limit counts.
constexpr std::size_t kMaxImplicitKey = 1024;

bool reads_back_as_plain_text(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  // At the start of a line these open or close a document.
  if (text.starts_with("---") || text.starts_with("...")) return false;
  const auto is_alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!is_alnum(text.front()) && text.front() != '_' && text.front() != '.' && text.front() != '/') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_alnum(c) || std::string_view("_-./+~@=%").find(c) != std::string_view::npos) continue;
    // " #" would start a comment and ": " a value; the text neither begins nor ends with a
    // blank, so a blank has a next character.
    if (c == ' ' && text[i + 1] != '#') continue;
    if (c == ':' && i + 1 < text.size() && text[i + 1] != ' ') continue;
    return false;
  }
  return resolve_plain_scalar(std::string(text)).is_string();
}

bool is_noncharacter(char32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

void append_escape(std::string& out, char32_t cp) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const int digits = cp <= 0xFF ? 2 : cp <= 0xFFFF ? 4 : 8;
  out += '\\';
  out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(cp >> shift) & 0xF];
}

// Text in double quotes. Printable characters stay as they are; control characters, the
// line and paragraph separators, the byte order mark and the non-characters, which YAML does
// not allow in a file or which a reader may take for white space, are escaped. Text that is
// not UTF-8 is written with U+FFFD for each ill-formed part.
std::string double_quoted(std::string_view raw) {
  const std::string text = is_valid_utf8(raw) ? std::string(raw) : replace_invalid_utf8(raw);
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
            is_noncharacter(cp))
          append_escape(out, cp);
        else
          out.append(text, i, length);
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string text_scalar(std::string_view text) {
  return reads_back_as_plain_text(text) ? std::string(text) : double_quoted(text);
}

// A scalar, or an empty mapping or list, on one line.
std::string inline_node(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "{}";
    case Json::value_t::array:
      return "[]";
    case Json::value_t::string:
      return text_scalar(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (std::isnan(number)) return ".nan";
      if (std::isinf(number)) return number < 0 ? "-.inf" : ".inf";
      return value.dump();
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value.dump();
    default:
      return "null";
  }
}

bool is_block(const Json& value) { return value.is_structured() && !value.empty(); }

// A non-empty mapping or list whose first line goes where `out` ends; its later lines are
// indented by `indent` blanks.
void write_block(std::string& out, const Json& value, std::size_t indent) {
  bool first = true;
  const auto start_line = [&] {
    if (!first) out.append(indent, ' ');
    first = false;
  };
  if (value.is_array()) {
    for (const Json& item : value) {
      start_line();
      out += "- ";
      if (is_block(item)) {
        write_block(out, item, indent + 2);
      } else {
        out += inline_node(item);
        out += '\n';
      }
    }
    return;
  }
  for (const auto& [key, item] : value.items()) {
    start_line();
    const std::string written_key = text_scalar(key);
    if (written_key.size() > kMaxImplicitKey) {
      out += "? " + written_key + "\n";
      out.append(indent, ' ');
    } else {
      out += written_key;
    }
    out += ':';
    if (is_block(item)) {
      out += '\n';
      out.append(indent + 2, ' ');
      write_block(out, item, indent + 2);
    } else {
      out += ' ';
      out += inline_node(item);
      out += '\n';
    }
  }
}

}  // namespace

std::string preprocess_yaml(std::string_view text) {
  // YAML forbids tabs in indentation, but options blocks are typed into a text box where
  // Tab is the natural key: expand leading tabs to the next multiple of four columns.
  constexpr std::size_t kTabWidth = 4;
  std::string out;
  out.reserve(text.size());
  bool at_line_start = true;
  std::size_t column = 0;
  for (char c : text) {
    if (at_line_start && c == '\t') {
      std::size_t spaces = kTabWidth - column % kTabWidth;
      out.append(spaces, ' ');
      column += spaces;
      continue;
    }
    out += c;
    if (c == '\n' || c == '\r') {
      at_line_start = true;
      column = 0;
    } else if (at_line_start && c == ' ') {
      ++column;
    } else {
      at_line_start = false;
    }
  }
  return out;
}

namespace {

// yaml-cpp passes invalid UTF-8 through into the values, and a NUL byte can make it read the
// text as UTF-16 or UTF-32: either gives texts that no JSON writer accepts later.
void require_utf8_text(std::string_view text) {
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos)
    throw std::runtime_error("invalid YAML: the text is not UTF-8 without NUL bytes");
}

// YAML reads CR LF and a lone CR as line breaks, as it does LF, and a break within a scalar
// is LF whichever it was; yaml-cpp knows only LF and CR LF, and a file saved with CR line
// ends reads as one line there. A CR that is content is written as the escape "\r".
std::string with_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// Hands the events of the text's one document to `handler`; text that is not UTF-8, not YAML,
// or more than one document throws.
void read_single_document(std::string_view raw, YAML::EventHandler& handler) {
  require_utf8_text(raw);
  const std::string text = with_line_feeds(raw);
  std::istringstream input{text};
  YAML::Parser parser(input);
  try {
    parser.HandleNextDocument(handler);
    expect_end_of_stream(parser, text);
  } catch (const YAML::Exception& error) {
    throw std::runtime_error(std::string("invalid YAML: ") + error.what());
  }
}

}  // namespace

Json parse_yaml(std::string_view text) {
  YamlBuilder builder;
  read_single_document(text, builder);
  return builder.take();
}

void check_single_yaml_document(std::string_view text) {
  IgnoredEvents ignored;
  read_single_document(text, ignored);
}

std::string to_yaml(const Json& value) {
  if (!is_block(value)) return inline_node(value) + "\n";
  std::string out;
  write_block(out, value, 0);
  return out;
}

}  // namespace drovik
