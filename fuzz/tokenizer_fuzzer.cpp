// The byte-pair tokenizer on any bytes a project file can hold: counting agrees with encoding,
// well-formed text decodes back to itself, and ill-formed bytes encode as U+FFFD would.
// The first byte picks the encoding; the published tables come from ENCODINGS_DIR.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "check.h"
#include "llm/bpe.h"

namespace {

const drovik::Encoding* encodings[2];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const drovik::EncodingRegistry& registry = drovik::default_encoding_registry();
  encodings[0] = &registry.encoding("o200k_base");
  encodings[1] = &registry.encoding("cl100k_base");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const drovik::Encoding& encoding = *encodings[data[0] & 1];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::uint32_t> tokens = encoding.encode(text);
  drovik::fuzz::require(encoding.count(text) == tokens.size(), "count gives as many tokens as encode");
  if (drovik::is_valid_utf8(text)) {
    drovik::fuzz::require(encoding.decode(tokens) == text, "well-formed text decodes back to itself");
  } else {
    drovik::fuzz::require(tokens == encoding.encode(drovik::replace_invalid_utf8(text)),
                          "ill-formed bytes encode as U+FFFD");
  }
  return 0;
}
