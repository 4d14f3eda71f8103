#pragma once

#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace drovik {

/// A text that is not a version under the package index's scheme.
struct InvalidVersion : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

/// A version as the package index orders them: [v][N!]N(.N)*[{a|b|rc}N][.postN][.devN][+local],
/// with the index's alternative spellings ("1.0-RC1", "1.0alpha", "1.0-1", "1.0.dev",
/// "V1.0"), any case and surrounding blanks accepted. Numbers are kept as decimal digit
/// texts, so no release number is too large to compare.
class PackageVersion {
 public:
  /// Throws InvalidVersion when `text` does not fit the scheme.
  static PackageVersion parse(std::string_view text);

  /// The normalised spelling, e.g. "1!2.0rc1.post3.dev4+ubuntu.1".
  std::string str() const;

  friend std::strong_ordering operator<=>(const PackageVersion& a, const PackageVersion& b);
  friend bool operator==(const PackageVersion& a, const PackageVersion& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  enum class PreLabel { a, b, rc };
  struct Pre {
    PreLabel label;
    std::string number;
  };

  std::string epoch_ = "0";
  std::vector<std::string> release_;
  std::optional<Pre> pre_;
  std::optional<std::string> post_;
  std::optional<std::string> dev_;
  std::vector<std::string> local_;  // lower-cased segments; empty when there is no local label
};

}  // namespace drovik
