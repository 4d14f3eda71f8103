// YAML as drovik reads it from configuration files and a goal's options block: any text gives
// a value or a clear error, in bounded time and memory, and a value written back as YAML
// reads as the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "check.h"

namespace {

// Equality of values, except that a NaN equals a NaN: ".nan" reads back as a NaN, which
// equals nothing, itself included.
bool same(const drovik::Json& a, const drovik::Json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (!a.is_structured()) return a == b;
  if (a.type() != b.type() || a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (a.is_object() && i.key() != j.key()) return false;
    if (!same(*i, *j)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  drovik::Json value;
  try {
    value = drovik::parse_yaml(drovik::preprocess_yaml(text));
  } catch (const std::exception&) {
    return 0;  // refused: what every caller reports as invalid YAML
  }
  // Text that is not UTF-8 (or that YAML's encoding detection reads as UTF-16 or UTF-32,
  // which a NUL byte can trigger) can give strings that are not UTF-8 either; writing those
  // back is not expected to give the same bytes.
  if (!drovik::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return 0;
  std::string written = drovik::to_yaml(value);
  drovik::Json again;
  try {
    again = drovik::parse_yaml(written);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    drovik::fuzz::require(false, "what to_yaml writes reads back");
  }
  drovik::fuzz::require(same(again, value), "a value written as YAML reads back as the same value");
  return 0;
}
