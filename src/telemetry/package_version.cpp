/*
 * Parses version text under the package index's scheme, prints it back in normalised form, and
 * orders two versions. parse lowers and strips the text, then a Scanner walks it left to right: an
 * optional "v", the epoch and release numbers, then the pre, post and dev parts, each tried from a
 * saved mark and rolled back when it does not fit, and finally the local label. Any text left over
 * makes the version invalid. Numbers are kept as digit texts without leading zeros, so
 * compare_numbers can order them by length first and by characters second. operator<=> compares
 * epoch, release, pre/dev rank, post, dev and local segments in that order.
 */
#include "telemetry/package_version.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"

namespace drovik {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '.' || c == '-' || c == '_'; }

// Reads the text left to right with the scheme's optional parts, each tried and given up
// (position restored) when it does not fit.
class Scanner {
 public:
  explicit Scanner(std::string text) : text_(std::move(text)) {}

  bool done() const { return pos_ == text_.size(); }
  std::size_t mark() const { return pos_; }
  void reset(std::size_t mark) { pos_ = mark; }
  // Yields '\0' past the end, so callers can look ahead without bounds checks; '\0' is neither a
  // digit, a separator nor alphanumeric, so every loop stops there.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void take_separator() {
    if (is_separator(peek())) ++pos_;
  }
  /// The first of `words` that follows; list longer words before their prefixes.
  template <std::size_t N>
  std::optional<std::string_view> take_word(const std::array<std::string_view, N>& words) {
    // substr clamps at the end of the text, so a word longer than what is left simply fails to
    // match. Example: "preview1" takes "preview" because it is listed before "pre"; with "pre"
    // first, "view1" would be left over and the text rejected.
    for (std::string_view word : words)
      if (std::string_view(text_).substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return word;
      }
    return std::nullopt;
  }
  /// Decimal digits with leading zeros dropped ("0" for zero), or nothing.
  std::optional<std::string> take_number() {
    // Example: "007" gives "7" and "000" gives "0", so equal values always have equal texts.
    std::size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    if (pos_ == start) return std::nullopt;
    std::string digits = text_.substr(start, pos_ - start);
    std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : digits.substr(first);
  }
  std::optional<std::string> take_alnum() {
    std::size_t start = pos_;
    while (std::isalnum(static_cast<unsigned char>(peek()))) ++pos_;
    if (pos_ == start) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Both texts must be free of leading zeros; then a longer text is the larger number ("10" over
// "9"), and texts of equal length compare like numbers when compared character by character.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

bool all_digits(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string without_leading_zeros(const std::string& digits) {
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : digits.substr(first);
}

// Alphanumeric local segments sort before numeric ones.
std::strong_ordering compare_local_segments(const std::string& a, const std::string& b) {
  // Example: "abc" against "5" is less, since only "5" is all digits. Digit segments keep their
  // leading zeros from take_alnum, so they are stripped first and "007" equals "7".
  bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number != b_number) return a_number ? std::strong_ordering::greater : std::strong_ordering::less;
  if (a_number) return compare_numbers(without_leading_zeros(a), without_leading_zeros(b));
  return a.compare(b) <=> 0;
}

}  // namespace

PackageVersion PackageVersion::parse(std::string_view text) {
  // Everything after this matches lower-case words and stores lower-case local segments; the error
  // message quotes the caller's original text.
  std::string lowered = lower(strip(text));
  auto invalid = [&] { return InvalidVersion("Invalid version: '" + std::string(text) + "'"); };

  Scanner in(lowered);
  PackageVersion v;
  in.take('v');
  std::optional<std::string> first = in.take_number();
  if (!first) throw invalid();
  // An epoch is a number followed by "!": in "1!2.0" the epoch is "1" and the release starts at
  // "2".
  if (in.take('!')) {
    v.epoch_ = *first;
    first = in.take_number();
    if (!first) throw invalid();
  }
  v.release_.push_back(*first);
  // A dot joins the release only when a digit follows it. In "1.0.post1", ".post1" is left for the
  // post part; in "1.0.", the lone "." is never consumed and done() fails.
  while (in.peek() == '.' && is_digit(in.peek(1))) {
    in.take('.');
    // A digit follows the dot, so take_number always yields a value here.
    v.release_.push_back(*in.take_number());
  }

  static constexpr std::array<std::string_view, 8> kPreWords{"preview", "alpha", "beta", "pre", "rc", "a", "b", "c"};
  std::size_t mark = in.mark();
  in.take_separator();
  if (auto word = in.take_word(kPreWords)) {
    // "preview", "pre", "c" and "rc" all become rc. A missing number means zero, so "1.0rc" reads
    // as rc0.
    PreLabel label = *word == "alpha" || *word == "a"  ? PreLabel::a
                     : *word == "beta" || *word == "b" ? PreLabel::b
                                                       : PreLabel::rc;
    in.take_separator();
    v.pre_ = Pre{label, in.take_number().value_or("0")};
  } else {
    in.reset(mark);
  }

  static constexpr std::array<std::string_view, 3> kPostWords{"post", "rev", "r"};
  mark = in.mark();
  // The bare "-N" form needs a digit right after the hyphen: "1.0-1" is post 1. Otherwise a
  // separator and one of the post words are tried.
  if (in.peek() == '-' && is_digit(in.peek(1))) {
    in.take('-');
    v.post_ = in.take_number();
  } else {
    in.take_separator();
    if (in.take_word(kPostWords)) {
      in.take_separator();
      v.post_ = in.take_number().value_or("0");
    } else {
      // Rolls back the separator taken above as well, so "1.0-dev1" still reaches the dev part
      // with its "-".
      in.reset(mark);
    }
  }

  static constexpr std::array<std::string_view, 1> kDevWords{"dev"};
  mark = in.mark();
  in.take_separator();
  if (in.take_word(kDevWords)) {
    in.take_separator();
    // "1.0.dev" reads as dev0.
    v.dev_ = in.take_number().value_or("0");
  } else {
    in.reset(mark);
  }

  // Local segments are split by ".", "-" or "_" and none may be empty: "+ubuntu-1" gives
  // {"ubuntu", "1"}, while "+a..b" throws.
  if (in.take('+')) {
    for (;;) {
      std::optional<std::string> segment = in.take_alnum();
      if (!segment) throw invalid();
      v.local_.push_back(*segment);
      if (!is_separator(in.peek())) break;
      in.take_separator();
    }
  }
  if (!in.done()) throw invalid();
  return v;
}

std::string PackageVersion::str() const {
  std::string out;
  // An epoch of zero is left out, so "0!1.0" prints as "1.0".
  if (epoch_ != "0") out += epoch_ + "!";
  for (std::size_t i = 0; i < release_.size(); ++i) out += (i ? "." : "") + release_[i];
  if (pre_) out += (pre_->label == PreLabel::a ? "a" : pre_->label == PreLabel::b ? "b" : "rc") + pre_->number;
  if (post_) out += ".post" + *post_;
  if (dev_) out += ".dev" + *dev_;
  // Local segments are always re-joined with ".", so "+ubuntu-1" prints as "+ubuntu.1".
  for (std::size_t i = 0; i < local_.size(); ++i) out += (i ? "." : "+") + local_[i];
  return out;
}

std::strong_ordering operator<=>(const PackageVersion& a, const PackageVersion& b) {
  if (auto c = compare_numbers(a.epoch_, b.epoch_); c != 0) return c;

  // Missing trailing release components count as zero: 1.0 is 1.0.0.
  std::size_t length = std::max(a.release_.size(), b.release_.size());
  for (std::size_t i = 0; i < length; ++i) {
    // Example: for 1.0 against 1.0.0, the third step compares the padded "0" with "0", so they are
    // equal.
    const std::string& x = i < a.release_.size() ? a.release_[i] : "0";
    const std::string& y = i < b.release_.size() ? b.release_[i] : "0";
    if (auto c = compare_numbers(x, y); c != 0) return c;
  }

  // A bare development release (1.0.dev1) comes before every pre-release of its release;
  // a final release after all of them.
  auto pre_rank = [](const PackageVersion& v) { return v.pre_ ? 1 : (!v.post_ && v.dev_) ? 0 : 2; };
  if (auto c = pre_rank(a) <=> pre_rank(b); c != 0) return c;
  if (a.pre_ && b.pre_) {
    // The enum's order gives a < b < rc.
    if (auto c = a.pre_->label <=> b.pre_->label; c != 0) return c;
    if (auto c = compare_numbers(a.pre_->number, b.pre_->number); c != 0) return c;
  }

  // A version without a post part sorts before one with it: 1.0 < 1.0.post0.
  if (auto c = a.post_.has_value() <=> b.post_.has_value(); c != 0) return c;
  if (a.post_ && b.post_)
    if (auto c = compare_numbers(*a.post_, *b.post_); c != 0) return c;

  // The operands are swapped so that having a dev part sorts first: 1.0a1.dev1 < 1.0a1.
  if (auto c = b.dev_.has_value() <=> a.dev_.has_value(); c != 0) return c;  // without one sorts after
  if (a.dev_ && b.dev_)
    if (auto c = compare_numbers(*a.dev_, *b.dev_); c != 0) return c;

  std::size_t shared = std::min(a.local_.size(), b.local_.size());
  for (std::size_t i = 0; i < shared; ++i)
    if (auto c = compare_local_segments(a.local_[i], b.local_[i]); c != 0) return c;
  // When the shared segments are equal, the longer label is greater: 1.0 < 1.0+a < 1.0+a.1.
  return a.local_.size() <=> b.local_.size();
}

}  // namespace drovik
