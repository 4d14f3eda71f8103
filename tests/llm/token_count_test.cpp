#include "llm/tokens.h"

#include <limits>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancelled.h"
#include "llm/bpe.h"
#include "temp_dir.h"

namespace drovik {
namespace {

const std::string kText = "The quick brown fox jumps over the lazy dog. Der Hund schläft; 犬は眠る。\n";

std::size_t o200k_count(std::string_view text) {
  return default_encoding_registry().encoding("o200k_base").count(text);
}

TEST(CountTokens, CountsInTheEncodingOfTheModel) {
  EXPECT_EQ(count_tokens(""), 0u);
  EXPECT_EQ(count_tokens(kText), o200k_count(kText));
  EXPECT_EQ(count_tokens(kText, "gpt-4o-mini"), count_tokens(kText, "gpt-4o"));
  EXPECT_EQ(count_tokens(kText, "gpt-4"), default_encoding_registry().encoding("cl100k_base").count(kText));
  EXPECT_NE(count_tokens(kText, "gpt-4"), count_tokens(kText, "gpt-4o"));  // the encodings differ here
}

TEST(CountTokens, UnknownModelsAndUnreadableEncodingsCountAsGpt4o) {
  for (const char* model : {"claude-3-opus", "", "gemini-2.5-pro", "text-davinci-003" /* p50k: not shipped */})
    EXPECT_EQ(count_tokens(kText, model), count_tokens(kText, "gpt-4o")) << model;
  EXPECT_EQ(&encoding_for_model("no-such-model"), &encoding_for_model("gpt-4o"));
  EXPECT_EQ(encoding_for_model("gpt-4.1-mini").name(), "o200k_base");
  EXPECT_EQ(encoding_for_model("gpt-3.5-turbo").name(), "cl100k_base");
}

TEST(CountTokens, NewerIdentifiersFindTheirFamilysEncoding) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"gpt-5.6-terra", "o200k_base"},
      {"gpt-5.1", "o200k_base"},
      {"gpt-5.6-terra-2026-07-09", "o200k_base"},
      {"gpt-5-mini", "o200k_base"},
      {"gpt-4.1-mini-2025-04-14", "o200k_base"},
      {"gpt-4-0613", "cl100k_base"},
      // No published encoding yet: counted as "gpt-4o" by the fallback.
      {"gpt-6-luna", std::nullopt},
  };
  for (const auto& [model, encoding] : cases)
    EXPECT_EQ(default_encoding_registry().encoding_name_for_model(model), encoding) << model;
}

TEST(CountTokens, SpecialTokenStringsOfGpt4oAreRemovedFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello <|endoftext|>world", "Hello world"},
      {"<|endofprompt|><|endoftext|>", ""},
      {"a<|endoftext|>b<|endoftext|>c", "abc"},
  };
  for (const auto& [with, without] : cases) {
    EXPECT_EQ(count_tokens(with), count_tokens(without)) << with;
    EXPECT_EQ(count_tokens(with, "gpt-4"), count_tokens(without, "gpt-4")) << with;
  }
}

// One removal pass per string: a special token that forms only when an inner one goes, or one
// that only the counting encoding has, is left in the text and counts as the ordinary text it
// is. A file's contents never make the count fail.
TEST(CountTokens, SpecialTokenStringsLeftAfterRemovalCountAsOrdinaryText) {
  const struct {
    std::string text, model, counted, encoding;
  } cases[] = {
      {"<|endo<|endoftext|>ftext|>", "gpt-4o", "<|endoftext|>", "o200k_base"},
      {"a <|endo<|endoftext|>ftext|> b", "gpt-4", "a <|endoftext|> b", "cl100k_base"},
      {"x <|fim_prefix|> y", "gpt-4", "x <|fim_prefix|> y", "cl100k_base"},  // special in cl100k_base only
      {"x <|fim_prefix|> y", "gpt-4o", "x <|fim_prefix|> y", "o200k_base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.model);
    std::size_t counted = 0;
    ASSERT_NO_THROW(counted = count_tokens(c.text, c.model));
    EXPECT_EQ(counted, default_encoding_registry().encoding(c.encoding).count(c.counted));
    EXPECT_GT(counted, 1u);  // not the one special token
  }
}

// A bounded count decides every comparison with its limit as the whole count does.
TEST(CountTokens, ABoundedCountIsExactUpToItsLimitAndOneMoreAbove) {
  const std::pair<std::string, std::string> cases[] = {
      {kText, "gpt-4o"},
      {"", "gpt-4o"},
      {"a <|endoftext|>" + std::string(5000, 'q') + " b", "gpt-4o"},  // removal first, then one long piece
      {kText + kText, "gpt-4"},
  };
  for (const auto& [text, model] : cases) {
    const std::size_t whole = count_tokens(text, model);
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, whole / 2, whole - 1, whole, whole + 1,
                              std::numeric_limits<std::size_t>::max()}) {
      SCOPED_TRACE(model + " " + std::to_string(text.size()) + " bytes, limit " + std::to_string(limit));
      EXPECT_EQ(count_tokens(text, model, limit), whole <= limit ? whole : limit + 1);
    }
  }
}

TEST(CountTokens, IllFormedBytesAreDropped) {
  EXPECT_EQ(count_tokens("caf\xC3\xA9 \xFF\xFE"
                         "ok"),
            count_tokens("caf\xC3\xA9 ok"));
  EXPECT_EQ(count_tokens("<|endo\xFF"
                         "ftext|>!"),
            count_tokens("!"));  // dropped before the removal
}

TEST(CountTokens, SameResultFromManyThreads) {
  std::size_t expected = count_tokens(kText);
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (count_tokens(kText, t % 2 ? "gpt-4o-mini" : "gpt-4o") != expected) ++wrong[t];
    });
  for (auto& thread : threads) thread.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(CountFileTokens, ReadsTheFileAsTextWithUniversalNewlines) {
  testing::TempDir dir;
  EXPECT_EQ(count_file_tokens(dir.write("empty.txt", "")), 0u);
  EXPECT_EQ(count_file_tokens(dir.write("plain.txt", kText)), count_tokens(kText));
  EXPECT_EQ(count_file_tokens(dir.write("plain.txt", kText), "gpt-4"), count_tokens(kText, "gpt-4"));

  std::string lf = "x = 1\ny = 2\n\n\nz\n";
  std::string crlf = "x = 1\r\ny = 2\r\n\r\n\r\nz\r\n";
  std::string cr = "x = 1\ry = 2\r\r\rz\r";
  std::size_t expected = count_tokens(lf);
  EXPECT_NE(count_tokens(cr), expected);  // so the equalities below say something
  EXPECT_EQ(count_file_tokens(dir.write("crlf.txt", crlf)), expected);
  EXPECT_EQ(count_file_tokens(dir.write("cr.txt", cr)), expected);

  // Undecodable bytes go; a byte-order mark stays and counts.
  EXPECT_EQ(count_file_tokens(dir.write("bytes.txt",
                                        "caf\xC3\xA9 \xFF\xFE"
                                        "ok\r\n")),
            count_tokens("caf\xC3\xA9 ok\n"));
  EXPECT_EQ(count_file_tokens(dir.write("bom.txt", "\xEF\xBB\xBFhello")), count_tokens("\xEF\xBB\xBFhello"));
  EXPECT_GT(count_tokens("\xEF\xBB\xBFhello"), count_tokens("hello"));

  EXPECT_EQ(count_file_tokens(dir.write("special.txt", "a <|endoftext|> b")), count_tokens("a  b"));
}

// A file is counted in slices, between which its scan's stop is checked; the slices change
// nothing of the count, whatever the file's line ends, bytes and special-token strings.
TEST(CountFileTokens, ACountInSlicesIsTheCountOfTheWholeText) {
  testing::TempDir dir;
  std::string text;
  for (int i = 0; text.size() < (3 << 20); ++i)
    text += "}\r\n\r\n\r\n  x = " + std::to_string(i) + ";  \n \n\xFF\t<|endoftext|>\r\u72ac\u306f\n\n";
  std::string as_read = text;  // what count_file_tokens makes of the bytes: LF only, no 0xFF
  for (std::string_view gone : {"\r\n", "\xFF"}) {
    for (std::size_t at = as_read.find(gone); at != std::string::npos; at = as_read.find(gone, at))
      as_read.replace(at, gone.size(), gone == "\r\n" ? "\n" : "");
  }
  for (char& c : as_read)
    if (c == '\r') c = '\n';
  const std::filesystem::path file = dir.write("large.txt", text);
  EXPECT_EQ(count_file_tokens(file, "gpt-4o", std::stop_source().get_token()), count_tokens(as_read));
  EXPECT_EQ(count_file_tokens(file), count_tokens(as_read));
}

TEST(CountFileTokens, AStoppedCountEndsWithCancellation) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.write("plain.txt", kText);
  std::stop_source stop;
  EXPECT_EQ(count_file_tokens(file, "gpt-4o", stop.get_token()), count_tokens(kText));
  stop.request_stop();
  EXPECT_THROW(count_file_tokens(file, "gpt-4o", stop.get_token()), OperationCancelled);
}

TEST(CountFileTokens, UnreadableFilesThrow) {
  testing::TempDir dir;
  EXPECT_THROW(count_file_tokens(dir.path() / "missing.txt"), std::runtime_error);
  EXPECT_THROW(count_file_tokens(dir.path()), std::runtime_error);  // a directory
}

}  // namespace
}  // namespace drovik
