#include "llm/bpe.h"
#include "base/utf8.h"

#include <algorithm>
#include <future>
#include <limits>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/read_file.h"
#include "temp_dir.h"

namespace drovik {
namespace {

using Ids = std::vector<std::uint32_t>;

const Encoding& published(const std::string& name) { return default_encoding_registry().encoding(name); }

std::string data_dir() {
  const char* dir = std::getenv("DROVIK_TEST_DATA");
  return std::string(dir ? dir : "tests/llm/data") + "/tokenizer";
}

const nlohmann::json& golden() {
  static const nlohmann::json json = nlohmann::json::parse(read_file(data_dir() + "/golden.json"));
  return json;
}

// ---- Agreement with the reference tokenizer.

class PublishedEncoding : public ::testing::TestWithParam<const char*> {};

TEST_P(PublishedEncoding, CorpusEncodesToTheReferencesTokens) {
  const Encoding& encoding = published(GetParam());
  const auto& files = golden().at("encodings").at(GetParam());
  ASSERT_GE(files.size(), 10u);
  for (const auto& [file, ids] : files.items()) {
    SCOPED_TRACE(file);
    std::string text = read_file(data_dir() + "/corpus/" + file);
    Ids expected = ids.get<Ids>();
    EXPECT_EQ(encoding.encode(text), expected);
    EXPECT_EQ(encoding.encode_ordinary(text), expected);
    EXPECT_EQ(encoding.count(text), expected.size());
    EXPECT_EQ(encoding.decode(expected), text);
  }
}

// The same chunks as tools/tokenizer/make_goldens.js builds: every code point below U+40000
// and the tags block in contexts that tell its character class apart.
std::vector<std::string> sweep_chunks() {
  auto utf8 = [](char32_t cp) {
    std::string out;
    append_utf8(out, cp);
    return out;
  };
  std::vector<std::string> chunks;
  std::string chunk;
  int in_chunk = 0;
  const std::pair<char32_t, char32_t> ranges[] = {{0x0, 0xD800}, {0xE000, 0x40000}, {0xE0000, 0xE1000}};
  for (auto [first, end] : ranges) {
    for (char32_t cp = first; cp < end; ++cp) {
      std::string c = utf8(cp);
      chunk += "x" + c + "y " + c + "Z" + c + "z 1" + c + "2 A" + c + "'S" + c + "\n";
      if (cp % 64 == 0) chunk += c + c + " \t" + c + "\r\n";
      if (++in_chunk == 4096) {
        chunks.push_back(std::move(chunk));
        chunk.clear();
        in_chunk = 0;
      }
    }
  }
  if (!chunk.empty()) chunks.push_back(std::move(chunk));
  return chunks;
}

TEST_P(PublishedEncoding, EveryCodePointSplitsAsInTheReference) {
  const Encoding& encoding = published(GetParam());
  std::uint64_t hash = 0xcbf29ce484222325ull;
  std::size_t tokens = 0;
  for (const std::string& chunk : sweep_chunks()) {
    for (std::uint32_t id : encoding.encode(chunk)) hash = (hash ^ id) * 0x100000001b3ull;
    tokens += encoding.count(chunk);
  }
  const auto& expected = golden().at("sweep").at(GetParam());
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  EXPECT_EQ(tokens, expected.at("tokens").get<std::size_t>());
  EXPECT_EQ(std::string(hex), expected.at("fnv1a64").get<std::string>());
}

TEST_P(PublishedEncoding, SpecialTokenStringsAreOrdinaryText) {
  const Encoding& encoding = published(GetParam());
  for (const std::string& special : encoding.special_tokens()) {
    std::optional<std::uint32_t> id = encoding.special_token_id(special);
    ASSERT_TRUE(id.has_value()) << special;
    Ids ids = encoding.encode("before " + special + " after");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), *id), 0) << special;
    EXPECT_GT(ids.size(), 3u);
    EXPECT_EQ(encoding.decode(ids), "before " + special + " after");
    // Decoding the special token's own id gives its text.
    EXPECT_EQ(encoding.decode(Ids{*id}), special);
  }
}

TEST_P(PublishedEncoding, IllFormedUtf8IsEncodedAsReplacementCharacters) {
  const Encoding& encoding = published(GetParam());
  EXPECT_EQ(encoding.encode("a\xFF"
                            "b"),
            encoding.encode("a\xEF\xBF\xBD"
                            "b"));
  EXPECT_EQ(encoding.encode("x\xF0\x9F\x98"), encoding.encode("x\xEF\xBF\xBD"));
  EXPECT_EQ(encoding.count("\xC0\xAF"), encoding.count("\xEF\xBF\xBD\xEF\xBF\xBD"));
}

// A line of several megabytes without a blank is one piece: it must still encode (in time
// that grows with its length; bench/tokenizer measures it) and come back whole.
TEST_P(PublishedEncoding, HugePieceRoundTrips) {
  const Encoding& encoding = published(GetParam());
  std::string line;
  std::uint32_t state = 7;
  for (int i = 0; i < 2'000'000; ++i) {
    state = state * 1103515245 + 12345;
    line += static_cast<char>('a' + (state >> 16) % 26);
  }
  Ids ids = encoding.encode(line);
  EXPECT_GT(ids.size(), line.size() / 4);
  EXPECT_EQ(encoding.decode(ids), line);
  EXPECT_EQ(encoding.count(line), ids.size());
}

// The merge rule done the slow, obvious way, with the encoding itself as the rank table: a run
// of lower-case letters is one piece, and a piece that is a token encodes to that token alone
// (a token's id is its rank).
Ids merge_by_the_rule(const Encoding& encoding, const std::string& letters) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  auto rank_of = [&](const std::string& bytes) {
    Ids ids = encoding.encode(bytes);
    return ids.size() == 1 ? ids[0] : kNone;
  };
  std::vector<std::string> parts;
  for (char c : letters) parts.emplace_back(1, c);
  std::vector<std::uint32_t> join;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) join.push_back(rank_of(parts[i] + parts[i + 1]));
  while (true) {
    auto lowest = std::min_element(join.begin(), join.end());  // the leftmost on a tie
    if (lowest == join.end() || *lowest == kNone) break;
    std::size_t at = lowest - join.begin();
    parts[at] += parts[at + 1];
    parts.erase(parts.begin() + at + 1);
    join.erase(join.begin() + at);
    if (at + 1 < parts.size()) join[at] = rank_of(parts[at] + parts[at + 1]);
    if (at > 0) join[at - 1] = rank_of(parts[at - 1] + parts[at]);
  }
  Ids ids;
  for (const std::string& part : parts) ids.push_back(rank_of(part));
  return ids;
}

// Pieces above 128 bytes take the merge path built for long pieces; random letters make every
// kind of merge order, repeated ones make ties.
TEST_P(PublishedEncoding, LongPiecesMergeAsTheRuleSays) {
  const Encoding& encoding = published(GetParam());
  std::vector<std::string> pieces;
  std::uint32_t state = 1217;
  for (std::size_t length : {129u, 130u, 255u, 700u, 1200u, 1201u, 4099u}) {
    std::string letters;
    for (std::size_t i = 0; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      letters += static_cast<char>('a' + (state >> 16) % 26);
    }
    pieces.push_back(letters);
  }
  pieces.push_back(std::string(3001, 'a'));
  std::string repeated;
  for (int i = 0; i < 700; ++i) repeated += i % 7 == 6 ? "thex" : "the";
  pieces.push_back(repeated);
  for (const std::string& piece : pieces) {
    SCOPED_TRACE(piece.substr(0, 20) + "... (" + std::to_string(piece.size()) + " letters)");
    EXPECT_EQ(encoding.encode(piece), merge_by_the_rule(encoding, piece));
  }
}

// A count that stops once it passes its limit answers every comparison with the limit as the
// whole count does, wherever the limit falls: inside a batch of pieces, inside a long piece,
// at the very end.
TEST_P(PublishedEncoding, ABoundedCountIsExactUpToItsLimitAndOneMoreAbove) {
  const Encoding& encoding = published(GetParam());
  std::vector<std::string> texts;
  for (const auto& [file, ids] : golden().at("encodings").at(GetParam()).items())
    texts.push_back(read_file(data_dir() + "/corpus/" + file));
  std::string all;
  for (const std::string& text : texts) all += text;
  texts.push_back(all);
  texts.push_back(all + " " + std::string(3000, 'x') + all);
  for (const std::string& text : texts) {
    const std::size_t whole = encoding.count(text);
    std::vector<std::size_t> limits = {0,     whole / 3, whole - 1,
                                       whole, whole + 1, std::numeric_limits<std::size_t>::max()};
    for (std::size_t limit = 1; limit < whole; limit += 97) limits.push_back(limit);
    for (std::size_t limit : limits) {
      SCOPED_TRACE(std::to_string(text.size()) + " bytes, limit " + std::to_string(limit));
      ASSERT_EQ(encoding.count(text, limit), whole <= limit ? whole : limit + 1);
    }
  }
}

// A text whose line feeds, blank runs and closing brackets make pieces that a cut at a line
// feed, or at a fixed size, would split otherwise than one pass over the whole text does.
std::string text_hard_to_cut(std::size_t size) {
  const std::string units[] = {
      "}\n\n\n    ", "x = 1;\r\n\r\n",   "  \n  \n\t\n", "foo   bar   ",     "\u72ac\u306f\u7720\u308b\u3002\n\n",
      "1234567\n",   "return a;\n}\n\n", "\n",           " <|endoftext|>\n", "caf\u00e9  \n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < size; i = (i * 7 + 3) % 11) text += i < 10 ? units[i] : std::string(1, '\n');
  // One piece longer than a slice: slices end only where pieces end.
  text.insert(text.size() / 2, std::string(700 * 1024, ' '));
  return text;
}

TEST_P(PublishedEncoding, ASlicedCountIsTheCountOfOnePass) {
  const Encoding& encoding = published(GetParam());
  // A cut at a line feed changes the pieces here: so a slice may not end at any line feed.
  ASSERT_NE(encoding.count("a}\n") + encoding.count("\n\nb"), encoding.count("a}\n\n\nb"));
  ASSERT_NE(encoding.count("a \n") + encoding.count(" \nb"), encoding.count("a \n \nb"));
  const std::string text = text_hard_to_cut(3 << 20);
  std::vector<std::size_t> asked;
  const std::optional<std::size_t> sliced = encoding.count(text, [&](std::size_t counted) {
    asked.push_back(counted);
    return true;
  });
  EXPECT_EQ(sliced, encoding.count(text));
  EXPECT_GE(asked.size(), 4u);  // it was counted in slices
  EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
  EXPECT_LT(asked.back(), text.size());
}

// A stop between slices ends the count there: the slice that sees it is the last.
TEST_P(PublishedEncoding, ASlicedCountEndsAtTheSliceAfterAStopFromAnotherThread) {
  const Encoding& encoding = published(GetParam());
  const std::string text = text_hard_to_cut(8 << 20);
  std::stop_source stop;
  std::promise<void> counting, stopped;
  std::future<void> counting_seen = counting.get_future(), stop_seen = stopped.get_future();
  std::thread stopper([&] {
    counting_seen.wait();
    stop.request_stop();
    stopped.set_value();
  });
  std::vector<std::size_t> asked;
  const std::optional<std::size_t> count = encoding.count(text, [&](std::size_t counted) {
    asked.push_back(counted);
    if (asked.size() == 1) {
      counting.set_value();  // the count is under way: now the other thread stops it
      stop_seen.wait();
    }
    return !stop.stop_requested();
  });
  if (asked.empty()) counting.set_value();  // no slice asked: let the other thread end
  stopper.join();
  EXPECT_EQ(count, std::nullopt);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_LT(asked.front(), text.size() / 8);
}

TEST_P(PublishedEncoding, ThreadsShareOneEncoding) {
  const Encoding& encoding = published(GetParam());
  const auto& files = golden().at("encodings").at(GetParam());
  std::vector<std::pair<std::string, Ids>> work;
  for (const auto& [file, ids] : files.items())
    work.emplace_back(read_file(data_dir() + "/corpus/" + file), ids.get<Ids>());
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (const auto& [text, ids] : work)
          if (encoding.encode(text) != ids) ++mismatches[t];
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Bpe, PublishedEncoding, ::testing::Values("o200k_base", "cl100k_base"));

TEST(BpeEncoding, PublishedSpecialTokens) {
  EXPECT_EQ(published("o200k_base").special_tokens(), (std::vector<std::string>{"<|endoftext|>", "<|endofprompt|>"}));
  EXPECT_EQ(published("o200k_base").special_token_id("<|endofprompt|>"), 200018u);
  EXPECT_EQ(published("cl100k_base").special_tokens(),
            (std::vector<std::string>{"<|endoftext|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>",
                                      "<|endofprompt|>"}));
  EXPECT_FALSE(published("cl100k_base").special_token_id("<|im_start|>"));
  EXPECT_EQ(published("o200k_base").name(), "o200k_base");
}

TEST(BpeEncoding, EmptyTextAndUnknownIds) {
  const Encoding& encoding = published("o200k_base");
  EXPECT_TRUE(encoding.encode("").empty());
  EXPECT_EQ(encoding.count(""), 0u);
  EXPECT_EQ(encoding.decode(Ids{}), "");
  EXPECT_THROW(encoding.decode(Ids{199998}), std::out_of_range);  // between ranks and specials
  EXPECT_THROW(encoding.decode(Ids{5'000'000}), std::out_of_range);
}

// ---- The merge rule, on a hand-made encoding: bytes are ranks 0-255, then the merges.

std::string base64(std::string_view bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += digits[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += std::string{digits[(v >> 18) & 63], digits[(v >> 12) & 63]} + "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += std::string{digits[(v >> 18) & 63], digits[(v >> 12) & 63], digits[(v >> 6) & 63]} + "=";
  }
  return out;
}

std::string hand_made(const std::vector<std::string>& merges, const std::string& pattern = R"(\S+|\s+)",
                      const std::string& specials = R"({"<|end|>": 1000})") {
  std::string ranks = "! 0";
  for (int b = 0; b < 256; ++b) ranks += " " + base64(std::string(1, static_cast<char>(b)));
  for (const std::string& merge : merges) ranks += " " + base64(merge);
  nlohmann::json pat = pattern;
  return R"({"pat_str": )" + pat.dump() + R"(, "special_tokens": )" + specials + R"(, "bpe_ranks": ")" + ranks +
         R"("})";
}

TEST(BpeEncoding, MergesTheLowestRankedPairFirstAndTheLeftmostOnATie) {
  // Ranks: ab 256, bc 257, abc 258, aa 259, aaaa 260.
  Encoding encoding("hand", hand_made({"ab", "bc", "abc", "aa", "aaaa"}));
  EXPECT_EQ(encoding.encode("abc"), (Ids{258}));        // a whole piece that is a token
  EXPECT_EQ(encoding.encode("abcd"), (Ids{258, 'd'}));  // ab, then ab+c
  EXPECT_EQ(encoding.encode("bcab"), (Ids{257, 256}));
  EXPECT_EQ(encoding.encode("aaa"), (Ids{259, 'a'}));  // the leftmost pair wins the tie
  EXPECT_EQ(encoding.encode("aaaaa"), (Ids{260, 'a'}));
  EXPECT_EQ(encoding.encode("x y"), (Ids{'x', ' ', 'y'}));
  EXPECT_EQ(encoding.decode(Ids{1000}), "<|end|>");
  EXPECT_EQ(encoding.special_tokens(), (std::vector<std::string>{"<|end|>"}));
}

// Pieces longer than 128 bytes take another merge path; it must follow the same rule.
TEST(BpeEncoding, LongPiecesFollowTheSameRule) {
  Encoding encoding("hand", hand_made({"ab", "bc", "abc", "aa", "aaaa"}));
  for (std::size_t n : {7u, 101u, 129u, 1001u, 100001u}) {
    SCOPED_TRACE(n);
    Ids expected(n / 4, 260);
    if (n % 4 >= 2) expected.push_back(259);
    if (n % 2 == 1) expected.push_back('a');
    EXPECT_EQ(encoding.encode(std::string(n, 'a')), expected);
  }
  std::string mixed;
  Ids expected;
  for (int i = 0; i < 100; ++i) {
    mixed += "abcbca";  // abc | bc | a
    expected.insert(expected.end(), {258, 257, 'a'});
  }
  EXPECT_EQ(encoding.encode(mixed), expected);
}

// The error text of `action`, or nothing when it throws none.
template <typename Action>
std::string error_of(Action action) {
  try {
    action();
  } catch (const EncodingError& e) {
    return e.what();
  }
  return "";
}

// Every fault of an encoding file is refused when its tables are built. The start-up check,
// which builds none, refuses the same files in the same words, but for the one fault that only
// the hash table shows.
TEST(BpeEncoding, MalformedFilesAreRefusedAndTheCheckFindsTheSameFaults) {
  const std::string good = hand_made({"ab"});
  std::string all_bytes = "! 0";
  for (int b = 0; b < 256; ++b) all_bytes += " " + base64(std::string(1, static_cast<char>(b)));
  auto with_ranks = [](const std::string& ranks) {
    return R"({"pat_str": "\\S+", "special_tokens": {}, "bpe_ranks": ")" + ranks + R"("})";
  };
  struct Case {
    std::string what;
    std::string json;
    bool checked = true;  // false: only the tables can show it
  };
  const Case cases[] = {
      {"not json", "not json"},
      {"empty", ""},
      {"no ranks", R"({"pat_str": "\\S+", "special_tokens": {}})"},
      {"no pattern", R"({"special_tokens": {}, "bpe_ranks": "! 0 YQ=="})"},
      {"an empty rank list", with_ranks("")},
      {"bad base64", with_ranks("! 0 Y*==")},
      {"bad offset", with_ranks("! x YQ==")},
      {"a line without its offset", with_ranks(all_bytes + "\\n!")},
      {"a token without bytes", with_ranks(all_bytes + "  YWI=")},
      {"a token too long", with_ranks(all_bytes + " " + base64(std::string(256, 'a')))},
      {"a rank twice", with_ranks(all_bytes + "\\n! 255 YWI=")},
      {"a line without its rank", with_ranks(all_bytes + "\\nYWI=")},
      {"a bad rank", with_ranks(all_bytes + "\\nYWI= 2x")},
      {"missing bytes", with_ranks("! 0 YQ== Yg==")},
      {"special on a rank", hand_made({"ab"}, R"(\S+)", R"({"<|x|>": 256})")},
      {"special id twice", hand_made({"ab"}, R"(\S+)", R"({"<|x|>": 900, "<|y|>": 900})")},
      {"an empty special", hand_made({"ab"}, R"(\S+)", R"({"": 900})")},
      {"trailing text", good + "x"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"bytes twice", hand_made({"ab", "ab"}), false},
      {"bad pattern", hand_made({"ab"}, "(unclosed")},
  };
  testing::TempDir dir;
  EXPECT_NO_THROW(Encoding("good", good));
  EXPECT_EQ(Encoding::check_file(dir.write("good.json", good)), 257u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(Encoding("bad", c.json), EncodingError);
    const std::filesystem::path file = dir.write("bad.json", c.json);
    const std::string built = error_of([&] { Encoding::read_file(file); });
    EXPECT_NE(built, "");
    EXPECT_EQ(error_of([&] { Encoding::check_file(file); }), c.checked ? built : "");
  }
  // A file that cannot be read at all.
  for (const std::filesystem::path& file : {dir.path() / "missing.json", dir.path()}) {
    SCOPED_TRACE(file.string());
    const std::string built = error_of([&] { Encoding::read_file(file); });
    EXPECT_NE(built, "");
    EXPECT_EQ(error_of([&] { Encoding::check_file(file); }), built);
  }
}

// Long lines go through the check's fast path, which looks at many letters at once: a fault
// anywhere in such a line, or across lines, is refused in the build's words, and what the build
// takes (a blank at a line's end, "\r\n", blank lines) the check takes with the same count.
TEST(BpeEncoding, TheCheckOfLongLinesAgreesWithTheBuild) {
  std::string all_bytes = "! 0";
  for (int b = 0; b < 256; ++b) all_bytes += " " + base64(std::string(1, static_cast<char>(b)));
  auto with_ranks = [](const std::string& ranks) {
    return R"({"pat_str": "\\S+", "special_tokens": {}, "bpe_ranks": ")" + ranks + R"("})";
  };
  const std::string longest = base64(std::string(255, 'z'));  // 340 letters: the most a token may have
  const std::pair<const char*, std::string> faults[] = {
      {"an = inside a token", all_bytes + " Y=Jj YWJj"},
      {"three =", all_bytes + " YWJjZA=== YWJj"},
      {"a token of = alone", all_bytes + " = YWJj"},
      {"one letter over a whole", all_bytes + " YWJjZ YWJj"},
      {"a letter outside base64", all_bytes + " YWJj YW-j YWJk"},
      {"a tab for a blank", all_bytes + " YWJj\tYWJk"},
      {"a token too long by one byte", all_bytes + " " + longest + "YQ"},
      {"a rank twice inside a later line", all_bytes + "\\n! 300 YWI= YWJj YWJk\\n! 301 YWJl"},
      {"a rank twice in an earlier line", all_bytes + "\\n! 256 YWI= YWJj\\n! 200 YWJl"},
      {"a rank out of range", all_bytes + "\\n! 16777215 YWI= YWJj"},
      {"a byte missing", all_bytes.substr(0, all_bytes.size() - 5)},
  };
  testing::TempDir dir;
  for (const auto& [what, json] : faults) {
    SCOPED_TRACE(what);
    const std::filesystem::path file = dir.write("bad.json", with_ranks(json));
    const std::string built = error_of([&] { Encoding::read_file(file); });
    EXPECT_NE(built, "");
    EXPECT_EQ(error_of([&] { Encoding::check_file(file); }), built);
  }
  const std::pair<const char*, std::string> taken[] = {
      {"a blank at a line's end", all_bytes + " YWI= \\n! 257 YWJj"},
      {"lines ending in \\r\\n", all_bytes + " YWI=\\r\\n! 257 YWJj\\r\\n"},
      {"blank lines", all_bytes + " YWI=\\n\\n\\n! 257 YWJj\\n"},
      {"the longest token", all_bytes + " " + longest + "\\n! 257 YWJj"},
      {"tokens without padding", all_bytes + " YWI\\n! 257 YWJj"},
  };
  for (const auto& [what, json] : taken) {
    SCOPED_TRACE(what);
    EXPECT_NO_THROW(Encoding("good", with_ranks(json)));
    EXPECT_EQ(Encoding::check_file(dir.write("good.json", with_ranks(json))), 258u);
  }
}

// The check of a published file counts its ranks without building the tables.
TEST(BpeEncoding, TheCheckOfAPublishedFileCountsItsRanks) {
  const std::filesystem::path dir = settings().ENCODINGS_DIR;
  EXPECT_EQ(Encoding::check_file(dir / "o200k_base.json"), 199998u);
  EXPECT_EQ(Encoding::check_file(dir / "cl100k_base.json"), 100256u);
}

// ---- The registry.

TEST(BpeRegistry, MapsModelNamesAndFamilies) {
  const EncodingRegistry& registry = default_encoding_registry();
  const std::pair<const char*, const char*> cases[] = {
      {"gpt-4o", "o200k_base"},
      {"gpt-4o-mini", "o200k_base"},
      {"gpt-4o-2024-08-06", "o200k_base"},
      {"gpt-4o-mini-2099-01-01", "o200k_base"},  // a date the table does not list
      {"gpt-4.1-mini", "o200k_base"},
      {"gpt-4.1-nano-2099-01-01", "o200k_base"},
      {"o4-mini", "o200k_base"},
      {"o3-pro-2099-01-01", "o200k_base"},
      {"chatgpt-4o-latest", "o200k_base"},
      {"ft:gpt-4o-mini:acme::abc123", "o200k_base"},
      {"gpt-4", "cl100k_base"},
      {"gpt-4-0613", "cl100k_base"},
      {"gpt-3.5-turbo-0125", "cl100k_base"},
      {"ft:gpt-3.5-turbo:acme::x", "cl100k_base"},
      {"text-embedding-3-small", "cl100k_base"},
      {"text-davinci-003", "p50k_base"},
  };
  for (const auto& [model, name] : cases) EXPECT_EQ(registry.encoding_name_for_model(model), name) << model;
  EXPECT_EQ(registry.encoding_name_for_model("claude-3-opus"), std::nullopt);
  EXPECT_EQ(registry.encoding_name_for_model(""), std::nullopt);
  EXPECT_EQ(&registry.encoding_for_model("gpt-4o-mini"), &registry.encoding("o200k_base"));
  EXPECT_THROW(registry.encoding_for_model("claude-3-opus"), EncodingError);
  EXPECT_THROW(registry.encoding("o300k_base"), EncodingError);
}

TEST(BpeRegistry, MissingOrBrokenFilesAreErrors) {
  testing::TempDir dir;
  EncodingRegistry empty(dir.path());
  EXPECT_THROW(empty.encoding("o200k_base"), EncodingError);
  EXPECT_THROW(empty.encoding_name_for_model("gpt-4o"), EncodingError);

  dir.write("model_to_encoding.json", R"({"gpt-4o": 7})");
  dir.write("cl100k_base.json", "{");
  EncodingRegistry broken(dir.path());
  EXPECT_THROW(broken.encoding_name_for_model("gpt-4o"), EncodingError);
  EXPECT_THROW(broken.encoding("cl100k_base"), EncodingError);

  // A failed read is not remembered: once the file is there, the next call reads it.
  dir.write("cl100k_base.json", hand_made({"ab"}));
  EXPECT_EQ(broken.encoding("cl100k_base").encode("ab"), (Ids{256}));
}

TEST(BpeRegistry, ConcurrentFirstUseLoadsOnce) {
  EncodingRegistry registry(settings().ENCODINGS_DIR);
  std::vector<const Encoding*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { seen[t] = &registry.encoding_for_model(t % 2 ? "gpt-4o" : "gpt-4o-mini"); });
  for (auto& thread : threads) thread.join();
  for (const Encoding* encoding : seen) EXPECT_EQ(encoding, seen[0]);
  EXPECT_EQ(seen[0]->name(), "o200k_base");
}

}  // namespace
}  // namespace drovik
