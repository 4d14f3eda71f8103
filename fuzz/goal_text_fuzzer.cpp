// Goal texts as users type or paste them. Each input is read twice:
//
// - as a goal text itself, which gives a goal and three lists of texts or the one error that
//   callers expect, with a trimmed goal and, when there is no options block, patterns that
//   are non-empty, trimmed, free of ")" and listed once each;
// - as a recipe for a goal text made of words, directives, #full-auto and an options block,
//   whose parse must be exactly what the recipe says: every extracted directive gone from the
//   goal, its pattern listed once after the block's entries, and the goal, parsed again,
//   coming back unchanged with nothing extracted.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "check.h"
#include "pipeline/brief_builder.h"

namespace {

using drovik::fuzz::require;
using Strings = std::vector<std::string>;

bool holds_texts_only(const drovik::Json& list) {
  if (!list.is_array()) return false;
  for (const drovik::Json& entry : list)
    if (!entry.is_string()) return false;
  return true;
}

Strings texts(const drovik::Json& list) {
  Strings out;
  for (const drovik::Json& entry : list) out.push_back(entry.get<std::string>());
  return out;
}

void check_any_text(std::string_view text) {
  drovik::ParsedGoal parsed;
  try {
    parsed = drovik::parse_user_input(text);
  } catch (const std::runtime_error&) {
    // An options block that names no patterns: the goal fails with this message.
    require(text.find('[') != std::string_view::npos, "only an options block is refused");
    return;
  }
  require(drovik::trim_unicode(parsed.goal) == parsed.goal, "the goal is trimmed");
  require(parsed.goal.size() <= text.size(), "the goal only loses text");
  for (const char* key : {"files", "focus", "ignore"}) {
    require(parsed.options.contains(key) && holds_texts_only(parsed.options.at(key)),
            "the options hold files, focus and ignore as lists of texts");
  }
  // Without a "[" there is no options block, so every entry comes from a directive.
  if (text.find('[') != std::string_view::npos) return;
  for (const char* key : {"files", "focus", "ignore"}) {
    std::unordered_set<std::string> seen;
    for (const std::string& pattern : texts(parsed.options.at(key))) {
      require(!pattern.empty() && drovik::trim_unicode(pattern) == pattern, "a pattern is non-empty and trimmed");
      require(pattern.find(')') == std::string::npos, "a pattern ends at the first \")\"");
      require(seen.insert(pattern).second, "a directive's pattern is listed once");
    }
  }
}

// Reads the input byte by byte; past its end every read gives 0.
class Recipe {
 public:
  explicit Recipe(std::string_view data) : data_(data) {}
  bool done() const { return at_ >= data_.size(); }
  unsigned char next() { return done() ? 0 : static_cast<unsigned char>(data_[at_++]); }
  // Up to `most` bytes, without those in `banned`.
  std::string bytes(std::size_t most, std::string_view banned) {
    std::string out;
    for (std::size_t n = next() % (most + 1); n > 0 && !done(); --n) {
      const char c = static_cast<char>(next());
      if (banned.find(c) == std::string_view::npos) out.push_back(c);
    }
    return out;
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

struct Expected {
  std::string text;  // the goal text as typed
  std::string goal;  // before trimming
  bool full_auto = false;
  Strings block[3];       // files, focus, ignore as the options block lists them
  Strings directives[4];  // the patterns of #file-focus, #file, #focus and #ignore, trimmed
};

// Words never hold "#" or "[", so no directive, #full-auto or header can form in them or
// where a removal joins two of them; patterns hold neither, nor ")".
Expected cook(Recipe& recipe) {
  static constexpr std::string_view kNames[] = {"#file-focus", "#file", "#focus", "#ignore"};
  static constexpr std::string_view kBlanks[] = {" ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2028", "\u0085"};
  Expected e;
  while (!recipe.done()) {
    switch (recipe.next() % 7) {
      case 0:
      case 1: {
        const std::string word = recipe.bytes(12, std::string_view("#[", 2));
        e.text += word;
        e.goal += word;
        break;
      }
      case 2: {
        const std::string_view blank = kBlanks[recipe.next() % std::size(kBlanks)];
        e.text += blank;
        e.goal += blank;
        break;
      }
      case 3: {  // a directive; with nothing inside the parentheses, none
        const unsigned kind = recipe.next() % 4;
        const std::string raw = recipe.bytes(10, std::string_view("#[)", 3));
        const std::string directive = std::string(kNames[kind]) + "(" + raw + ")";
        e.text += directive;
        if (raw.empty()) {
          e.goal += directive;
        } else if (std::string_view pattern = drovik::trim_unicode(raw); !pattern.empty()) {
          e.directives[kind].emplace_back(pattern);
        }
        break;
      }
      case 4: {  // #full-auto in a mix of cases
        std::string word = "#full-auto";
        unsigned mask = recipe.next();
        for (char& c : word) {
          if (c < 'a' || c > 'z') continue;
          if (mask & 1) c = static_cast<char>(c - 'a' + 'A');
          mask >>= 1;
        }
        e.text += word;
        e.full_auto = true;
        break;
      }
      case 5: {  // the options block ends the text
        static constexpr const char* kKeys[] = {"files", "focus", "ignore"};
        std::string block = "\n[options]\n# #file(in_block) #full-auto\n";
        for (int key = 0; key < 3; ++key) {
          if (recipe.next() % 2 == 0) continue;
          block += std::string(kKeys[key]) + ": [";
          for (unsigned n = recipe.next() % 4; n > 0; --n) {
            // Plain texts YAML reads as texts; repeats stay.
            std::string entry = "p_" + std::string(1, "abc./-"[recipe.next() % 6]);
            block += entry + (n > 1 ? ", " : "");
            e.block[key].push_back(std::move(entry));
          }
          block += "]\n";
        }
        e.text += block;
        return e;
      }
      default: {
        const std::string_view empty = kNames[recipe.next() % 4];
        e.text += std::string(empty) + "()";
        e.goal += std::string(empty) + "()";
        break;
      }
    }
  }
  return e;
}

void add_new(Strings& list, const std::string& pattern) {
  for (const std::string& entry : list)
    if (entry == pattern) return;
  list.push_back(pattern);
}

void check_recipe(std::string_view data) {
  Recipe recipe(data);
  const Expected e = cook(recipe);
  const drovik::ParsedGoal parsed = drovik::parse_user_input(e.text);

  Strings files = e.block[0], focus = e.block[1], ignore = e.block[2];
  for (const std::string& pattern : e.directives[0]) {
    add_new(files, pattern);
    add_new(focus, pattern);
  }
  for (const std::string& pattern : e.directives[1]) add_new(files, pattern);
  for (const std::string& pattern : e.directives[2]) add_new(focus, pattern);
  for (const std::string& pattern : e.directives[3]) add_new(ignore, pattern);
  require(parsed.goal == drovik::trim_unicode(e.goal), "the goal is the text without its directives");
  require(parsed.full_auto == e.full_auto, "#full-auto is seen");
  require(texts(parsed.options.at("files")) == files, "files: the block's, then the directives' new patterns");
  require(texts(parsed.options.at("focus")) == focus, "focus: the block's, then the directives' new patterns");
  require(texts(parsed.options.at("ignore")) == ignore, "ignore: the block's, then the directives' new patterns");

  const drovik::ParsedGoal again = drovik::parse_user_input(parsed.goal);
  require(again.goal == parsed.goal && !again.full_auto, "the goal parsed again comes back unchanged");
  for (const char* key : {"files", "focus", "ignore"})
    require(again.options.at(key).empty(), "the goal parsed again names no pattern");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_any_text(text);
  // The recipe's model merges patterns the slow, obvious way: keep it to inputs of a size
  // that the fuzzing makes, and leave the large seeds to the first reading.
  if (size <= 65536) check_recipe(text);
  return 0;
}
