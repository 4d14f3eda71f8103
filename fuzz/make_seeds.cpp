// Writes the seeds too big to keep in the repository: the hostile inputs whose size is the
// point (many keys, deep nesting, long runs). Run by the build:
//
//   make_seeds OUTPUT_DIR   ->  OUTPUT_DIR/<target>/<seed>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// Builds `piece` repeated `times` times, reserving the whole length first; for example,
// repeated("[", 3) gives "[[[", and a `times` of 0 gives an empty string.
std::string repeated(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// An object with `keys` keys before the fields of the response-model target's answer, which
// also makes it a YAML mapping of as many keys.
std::string many_keys(int keys) {
  std::string out = "{";
  // Every key ends with ", " so the fixed fields that follow still make valid JSON; keys = 2 gives
  // {"key0": 0, "key1": 1, "title": ...}.
  for (int i = 0; i < keys; ++i) out += "\"key" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  out += R"("title": "t", "items": [], "tags": [], "grid": [],)"
         R"( "best": {"name": "n", "count": 1, "weight": 0.5, "done": true}})";
  return out;
}

std::string deep_block_mapping(int depth) {
  std::string out;
  // Line i is indented by i spaces, so each "k:" nests under the one before it; depth 2 gives
  // "k:\n k:\n  end\n".
  for (int i = 0; i < depth; ++i) out += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  return out + std::string(static_cast<std::size_t>(depth), ' ') + "end\n";
}

std::string quoted_paragraphs(int depth, int paragraphs) {
  std::string quote(static_cast<std::size_t>(depth), '>');
  std::string out;
  // Each paragraph is followed by a quote marker with no text at the same depth, which keeps the
  // paragraphs apart inside one quote.
  for (int i = 0; i < paragraphs; ++i) out += quote + " paragraph " + std::to_string(i) + "\n" + quote + "\n";
  return out;
}

// A pasted listing: a directive per file, every pattern new.
std::string distinct_directives(int count) {
  std::string out = "go\n";
  // Each path differs by its index, so no pattern repeats; once the directives are taken out, "go"
  // is left as the goal.
  for (int i = 0; i < count; ++i) out += "#file(src/f" + std::to_string(i) + ".cpp) ";
  return out;
}

void write(const fs::path& dir, const std::string& target, const std::string& name, const std::string& text) {
  fs::create_directories(dir / target);
  // Binary mode with truncation means a second run overwrites the seed byte for byte.
  std::ofstream out(dir / target / name, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream is checked after writing, so a failed open and a failed write both throw; main
  // catches that and returns 1.
  if (!out) throw std::runtime_error("cannot write " + (dir / target / name).string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds OUTPUT_DIR\n";
    // Exit code 2 marks wrong usage, apart from the 1 returned when writing fails.
    return 2;
  }
  const fs::path dir = argv[1];
  try {
    // The key-heavy text is built once and written for two targets.
    const std::string keys = many_keys(25'000);
    write(dir, "yaml", "many_keys.json", keys);
    write(dir, "response_model", "many_keys.json", keys);
    write(dir, "yaml", "deep_flow_sequence.yaml", repeated("[", 10'000) + repeated("]", 10'000));
    write(dir, "yaml", "deep_flow_mapping.yaml", repeated("{a: ", 10'000) + repeated("}", 10'000));
    write(dir, "yaml", "deep_block_mapping.yaml", deep_block_mapping(1'000));
    write(dir, "response_model", "deep_arrays.json", repeated("[", 100'000) + repeated("]", 100'000));
    // The "1" is the innermost value, so every nested object is closed with a value.
    write(dir, "response_model", "deep_objects.json", repeated("{\"a\":", 100'000) + "1" + repeated("}", 100'000));
    write(dir, "markdown", "deep_quote_paragraphs.md", quoted_paragraphs(1'000, 1'000));
    write(dir, "markdown", "deep_quoted_lists.md", repeated("> - ", 5'000) + "中文 item\n");
    write(dir, "markdown", "deep_emphasis.md", repeated("*a ", 20'000) + repeated("b* ", 20'000));
    write(dir, "patterns", "many_patterns", repeated("*a*b*c*d*e*f*g*h*i*j*\n!x/**/y/**/z\n", 300));
    write(dir, "tokenizer", "long_run", std::string(1, '\0') + repeated("a", 50'000));
    write(dir, "tokenizer", "long_digits", std::string(1, '\1') + repeated("0123456789", 5'000));
    write(dir, "tokenizer", "long_blanks", std::string(1, '\0') + repeated(" \t", 25'000) + "x");
    write(dir, "goal_text", "many_distinct_directives", distinct_directives(100'000));
    // No ")" ever follows, so none of these directives is closed.
    write(dir, "goal_text", "many_unclosed_directives", repeated("#file-focus(", 50'000));
    write(dir, "goal_text", "many_near_headers", repeated("\n [ option \u00a0x", 50'000));
  } catch (const std::exception& error) {
    std::cerr << "make_seeds: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
