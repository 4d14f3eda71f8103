#include "base/utils.h"
#include "base/utf8.h"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "base/app.h"
#include "base/atomic_file.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/text.h"

namespace drovik {
namespace fs = std::filesystem;

namespace {

const auto& log() {
  static const auto logger = get_logger("utils");
  return logger;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string join_path(const std::string& parent, const std::string& name) {
  if (parent.empty()) return name;
  if (name.empty()) return parent;
  return parent + "/" + name;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHexDigits[digest[i] >> 4];
    out += kHexDigits[digest[i] & 0xF];
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return std::move(buffer).str();
}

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

// ---- Where the last goal lives.

fs::path goals_directory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return fs::path(state) / "drovik" / "goals";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "state" / "drovik" / "goals";
  throw std::runtime_error("neither XDG_STATE_HOME nor HOME is set");
}

fs::path last_goal_file() { return goals_directory() / (sha256_hex(fs::current_path().string()) + ".txt"); }

// ---- The tree.

const Json* children_of(const Json& node) {
  if (!node.is_object()) return nullptr;
  auto it = node.find("children");
  return it != node.end() && it->is_array() ? &*it : nullptr;
}

std::string name_of(const Json& node) {
  if (!node.is_object()) return {};
  auto it = node.find("name");
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_directory(const Json& node) { return node.is_object() && node.value("type", std::string()) == "directory"; }

void walk(const Json& node, const std::string& path, int depth, const std::string& prefix, bool is_root, bool is_last,
          std::vector<TreeEntry>& out) {
  out.push_back({&node, path, depth, prefix});
  const Json* children = children_of(node);
  if (!children) return;
  std::string child_path = join_path(path, name_of(node));
  // The root is not drawn (see build_tree), so its children start at its own prefix.
  std::string child_prefix = is_root ? prefix : prefix + (is_last ? "    " : "│   ");
  for (std::size_t i = 0; i < children->size(); ++i)
    walk((*children)[i], child_path, depth + 1, child_prefix, false, i + 1 == children->size(), out);
}

void draw(const Json& node, const std::string& prefix, std::vector<std::string>& lines) {
  const Json* children = children_of(node);
  if (!children) return;
  for (std::size_t i = 0; i < children->size(); ++i) {
    const Json& child = (*children)[i];
    bool last = i + 1 == children->size();
    lines.push_back(prefix + (last ? "└── " : "├── ") + name_of(child) + (is_directory(child) ? "/" : ""));
    draw(child, prefix + (last ? "    " : "│   "), lines);
  }
}

std::optional<std::string> normalise_selection(std::string_view raw) {
  raw = strip(raw);
  if (raw.empty() || raw.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t slash = raw.find('/', start);
    if (slash == std::string_view::npos) slash = raw.size();
    std::string_view part = raw.substr(start, slash - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;  // leaves the project
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

bool is_inside(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // the empty last element of a root with a trailing slash
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

std::string fence_for(std::string_view contents) {
  std::size_t longest = 0, run = 0;
  for (char c : contents) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

}  // namespace

// ---- The last goal.

void save_last_goal(const std::string& goal) {
  fs::path target;
  try {
    target = last_goal_file();
    fs::create_directories(target.parent_path());
    fs::permissions(target.parent_path(), fs::perms::owner_all);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("Could not save the last goal: ") + error.what());
  }
  try {
    write_file_atomically(target, goal, FileAccess::kOwnerOnly);
  } catch (const std::system_error& error) {
    throw std::runtime_error("Could not save the last goal in " + target.string() + ": " + error.what());
  }
}

std::optional<std::string> load_last_goal() {
  fs::path file;
  try {
    file = last_goal_file();
    std::error_code missing;
    if (!fs::exists(file, missing)) return std::nullopt;
    std::string goal = read_file(file);
    if (goal.empty()) return std::nullopt;
    return goal;
  } catch (const std::exception& error) {
    // The goal is a convenience: losing it must not stop start-up or the Up key.
    log()->warn("could not load the last goal {}: {}", file.string(), error.what());
    return std::nullopt;
  }
}

// ---- Commands.

std::optional<ParsedCommand> parse_command(std::string_view text) {
  text = strip(text);
  if (text.size() < 2 || text.front() != '/' || is_space(text[1])) return std::nullopt;
  std::size_t end = 1;
  while (end < text.size() && !is_space(text[end])) ++end;
  return ParsedCommand{std::string(text.substr(0, end)), std::string(strip(text.substr(end)))};
}

// ---- Configuration.

Json load_project_config() {
  const fs::path file = fs::current_path() / ".drovik" / "config.yaml";
  Json config = Json::object();
  std::error_code missing;
  if (fs::exists(file, missing)) {
    try {
      Json parsed = parse_yaml(preprocess_yaml(read_file(file)));
      if (!parsed.is_null()) {
        if (!parsed.is_object()) throw std::runtime_error("expected a mapping of \"extensions\" and \"ignore\"");
        config = std::move(parsed);
      }
      for (const char* key : {"extensions", "ignore"})
        if (config.contains(key) && !config[key].is_null() && !config[key].is_array())
          throw std::runtime_error(std::string("\"") + key + "\" must be a list");
    } catch (const std::exception& error) {
      throw std::runtime_error("Invalid project configuration " + file.string() + ": " + error.what());
    }
  }
  for (const char* key : {"extensions", "ignore"})
    if (!config.contains(key) || config[key].is_null()) config[key] = Json::array();
  return config;
}

Json apply_defaults(const Json& config, const Json& defaults) {
  if (!config.is_object()) return defaults;
  Json merged = config;
  if (!defaults.is_object()) return merged;
  for (const auto& [key, fallback] : defaults.items()) {
    auto it = merged.find(key);
    if (it == merged.end())
      merged[key] = fallback;
    else if (it->is_object() && fallback.is_object())
      *it = apply_defaults(*it, fallback);
  }
  return merged;
}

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
    if (c == '\n') {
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

}  // namespace

Json parse_yaml(std::string_view text) {
  require_utf8_text(text);
  std::istringstream input{std::string(text)};
  YAML::Parser parser(input);
  YamlBuilder builder;
  try {
    parser.HandleNextDocument(builder);
    expect_end_of_stream(parser, text);
  } catch (const YAML::Exception& error) {
    throw std::runtime_error(std::string("invalid YAML: ") + error.what());
  }
  return builder.take();
}

void check_single_yaml_document(std::string_view text) {
  require_utf8_text(text);
  std::istringstream input{std::string(text)};
  YAML::Parser parser(input);
  IgnoredEvents ignored;
  try {
    parser.HandleNextDocument(ignored);
    expect_end_of_stream(parser, text);
  } catch (const YAML::Exception& error) {
    throw std::runtime_error(std::string("invalid YAML: ") + error.what());
  }
}

std::string to_yaml(const Json& value) {
  if (!is_block(value)) return inline_node(value) + "\n";
  std::string out;
  write_block(out, value, 0);
  return out;
}

bool isInitialised() {
  std::error_code ignored;
  return fs::exists(fs::current_path() / ".drovik" / "config.yaml", ignored);
}

// ---- Files and selections.

std::vector<std::string> filter_selections(const std::vector<std::string>& paths, const Json& tree,
                                           const fs::path& project_root) {
  std::vector<std::string> files = get_all_files(tree);
  std::unordered_set<std::string> known(files.begin(), files.end());
  std::error_code error;
  const fs::path root =
      fs::weakly_canonical(fs::absolute(project_root.empty() ? fs::current_path() : project_root), error);
  if (error)
    throw std::runtime_error("Cannot resolve the project root " + project_root.string() + ": " + error.message());
  std::unordered_set<std::string> kept_once;
  std::vector<std::string> kept;
  for (const std::string& raw : paths) {
    // A NUL cuts the name short in every system call, so the file reached would not be the
    // one named.
    if (raw.find('\0') != std::string::npos) {
      log()->warn("selection holding a NUL dropped");
      continue;
    }
    std::optional<std::string> path = normalise_selection(raw);
    if ((!path || !known.count(*path)) && raw.find('\\') != std::string::npos) {
      std::string forward = raw;
      std::replace(forward.begin(), forward.end(), '\\', '/');
      path = normalise_selection(forward);
    }
    if (!path || !known.count(*path)) {
      log()->info("selection dropped: {}", raw);
      continue;
    }
    // The tree lists links as the scan found them; one may lead out of the project, and the
    // prompts would then carry a file from elsewhere.
    const fs::path resolved = fs::weakly_canonical(root / *path, error);
    if (error || !is_inside(resolved, root)) {
      log()->warn("selection outside the project dropped: {}", raw);
      continue;
    }
    if (kept_once.insert(*path).second) kept.push_back(std::move(*path));
  }
  return kept;
}

std::vector<std::string> filter_selections(const std::vector<std::string>& paths) {
  const App& app = get_app();
  return filter_selections(paths, app.codebase_structure, app.project_root);
}

std::string get_file_contents(const std::vector<std::string>& paths, const fs::path& project_root) {
  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::absolute(project_root), error);
  if (error)
    throw std::runtime_error("Cannot resolve the project root " + project_root.string() + ": " + error.message());
  std::string out;
  for (const std::string& path : paths) {
    fs::path resolved = fs::weakly_canonical(root / path, error);
    if (error || !is_inside(resolved, root)) {
      log()->warn("file outside the project skipped: {}", path);
      continue;
    }
    if (!fs::is_regular_file(resolved, error)) {
      log()->warn("not a regular file, skipped: {}", path);
      continue;
    }
    std::string contents;
    try {
      contents = drop_invalid_utf8(read_file(resolved));
    } catch (const std::exception& failure) {
      log()->warn("unreadable file skipped: {}: {}", path, failure.what());
      continue;
    }
    if (!out.empty()) out += '\n';
    std::string fence = fence_for(contents);
    out += "## " + path + "\n" + fence + "\n" + contents;
    if (!contents.empty() && contents.back() != '\n') out += '\n';
    out += fence + "\n";
  }
  return out;
}

std::string print_clarification(const Json& items) {
  auto text_of = [](const Json& item, const char* key) -> std::string {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string out;
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (!out.empty()) out += "\n\n";
    out += "Q: " + text_of(item, "question") + "\nA: " + text_of(item, "answer");
  }
  return out;
}

// ---- Keys and money.

std::string get_api_key(ApiSource source) {
  const char* variable = nullptr;
  switch (source) {
    case ApiSource::GEMINI:
      variable = "GEMINI_API_KEY";
      break;
    case ApiSource::OPENAI:
      variable = "OPENAI_API_KEY";
      break;
    case ApiSource::ANTHROPIC:
      variable = "ANTHROPIC_API_KEY";
      break;
    case ApiSource::GOOGLE_ANALYTICS: {
      const std::string& secret = settings().GA_API_SECRET;
      if (secret.empty()) throw std::runtime_error("The analytics API secret is not set (DROVIK_GA_API_SECRET)");
      return secret;
    }
  }
  const char* value = variable ? std::getenv(variable) : nullptr;
  if (!value || !*value)
    throw std::runtime_error(std::string("The environment variable ") + (variable ? variable : "?") + " is not set");
  return value;
}

double calculate_cost(std::string_view model, long long input_tokens, long long output_tokens) {
  const LlmModel* known = find_model(model);
  if (!known) return 0.0;
  return (static_cast<double>(input_tokens) * known->input_price_per_million +
          static_cast<double>(output_tokens) * known->output_price_per_million) /
         1'000'000.0;
}

// ---- The tree.

std::vector<TreeEntry> iterate_tree(const Json& tree, const std::string& path, int depth, const std::string& prefix) {
  std::vector<TreeEntry> entries;
  walk(tree, path, depth, prefix, true, true, entries);
  return entries;
}

std::vector<std::string> get_all_files(const Json& tree) {
  std::vector<std::string> files;
  for (const TreeEntry& entry : iterate_tree(tree))
    if (entry.node->is_object() && entry.node->value("type", std::string()) == "file")
      files.push_back(join_path(entry.path, name_of(*entry.node)));
  return files;
}

std::vector<std::string> build_tree(const Json& tree) {
  std::vector<std::string> lines;
  std::string name = name_of(tree);
  if (!name.empty()) lines.push_back(name + "/");
  draw(tree, "", lines);
  return lines;
}

bool is_text_mime(std::string_view mime) {
  std::string type = lower(strip(mime.substr(0, mime.find(';'))));
  if (type.rfind("text/", 0) == 0) return true;
  if (type.size() > 5 && (type.ends_with("+json") || type.ends_with("+xml"))) return true;
  static const std::unordered_set<std::string_view> kTextualApplicationTypes{
      "json",          "xml",          "javascript",
      "ecmascript",    "x-javascript", "x-sh",
      "x-shellscript", "x-csh",        "yaml",
      "x-yaml",        "toml",         "x-toml",
      "sql",           "x-sql",        "x-perl",
      "x-python",      "x-ruby",       "x-php",
      "x-httpd-php",   "x-tex",        "x-latex",
      "graphql",       "x-ndjson",     "x-awk",
      "x-tcl",         "x-lua",        "x-wine-extension-ini",
      "x-subrip"};
  constexpr std::string_view kApplicationPrefix = "application/";
  return type.rfind(kApplicationPrefix, 0) == 0 &&
         kTextualApplicationTypes.count(std::string_view(type).substr(kApplicationPrefix.size()));
}

}  // namespace drovik
