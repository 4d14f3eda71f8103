/*
 * Tests PackageVersion::parse, the ordering and equality of parsed versions, and the normalised
 * text that str() produces, all through the short helper v. One table lists versions in ascending
 * order, and every pair is compared both ways, so a single misplaced entry fails many comparisons.
 * Other tables pair different spellings with their canonical form, and a last list of texts must
 * make parse throw InvalidVersion.
 */
#include "telemetry/package_version.h"

#include <gtest/gtest.h>

namespace drovik {
namespace {

// Wraps parse so each table entry is one call; an InvalidVersion thrown by parse passes straight
// to the test.
PackageVersion v(std::string_view text) { return PackageVersion::parse(text); }

// Each version is strictly older than every one after it.
TEST(PackageVersion, OrdersAsThePackageIndexDoes) {
  // The expected order runs like this: dev releases come before pre-releases, pre-releases before
  // the release, local labels after the plain release, post releases after those, and then epochs
  // above every plain number. The two twenty-digit entries need more than 64 bits, so numeric
  // parts must compare without overflow.
  const std::vector<std::string> ascending = {
      "0.9",
      "1.0.dev1",
      "1.0.dev2",
      "1.0a1.dev1",
      "1.0a1",
      "1.0a1.post1",
      "1.0a2",
      "1.0a10",
      "1.0b1",
      "1.0b2.post1",
      "1.0rc1.dev1",
      "1.0rc1",
      "1.0",
      "1.0+abc",
      "1.0+abc.5",
      "1.0+1",
      "1.0+2",
      "1.0+10",
      "1.0.post1.dev1",
      "1.0.post1",
      "1.0.post2",
      "1.0.1",
      "1.1.dev1",
      "1.1",
      "1.10",
      "2.0",
      "99999999999999999998",
      "99999999999999999999",  // beyond 64 bits
      "1!0.1",
      "1!1.0",
      "2!0.0.dev1",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = v(ascending[i]), b = v(ascending[j]);
      // The index order gives the expected result. For example, i=2 and j=5 expect less, and i==j
      // expects equal, so each version must also equal itself.
      auto expected = i <=> j;
      EXPECT_EQ(a <=> b, expected) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(PackageVersion, SpellingsOfTheSameVersionAreEqual) {
  const std::vector<std::pair<std::string, std::string>> same = {
      {"1.0", "1.0.0"},
      {"1", "1.0.0.0"},
      {"1.0-RC1", "1.0rc1"},
      {"1.0.c1", "1.0rc1"},
      {"1.0pre1", "1.0rc1"},
      {"1.0-preview_2", "1.0rc2"},
      {"1.0alpha", "1.0a0"},
      {"1.0.Beta.3", "1.0b3"},
      {"1.0a", "1.0a0"},
      {"v1.0", "1.0"},
      {"V1.0", "1.0"},
      {"  1.0\n", "1.0"},
      {"0!1.0", "1.0"},
      {"01.002", "1.2"},
      {"1.0-1", "1.0.post1"},
      {"1.0post", "1.0.post0"},
      {"1.0-rev2", "1.0.post2"},
      {"1.0r", "1.0.post0"},
      {"1.0.DEV", "1.0.dev0"},
      {"1.0-dev_3", "1.0.dev3"},
      {"1.0+Ubuntu-1", "1.0+ubuntu.1"},
      {"1.0+ubuntu_1", "1.0+ubuntu.1"},
      {"1.0+01", "1.0+1"},
  };
  // These pairs are checked with ==, not <=>. They cover case folding, separators, other
  // pre-release and post-release names, a leading v, surrounding whitespace, leading zeros, a zero
  // epoch and local labels with mixed separators.
  for (const auto& [a, b] : same) EXPECT_TRUE(v(a) == v(b)) << a << " == " << b;
}

TEST(PackageVersion, NormalisedSpelling) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0-RC1", "1.0rc1"},
      {"v01.02.003", "1.2.3"},
      {"1!2.0.ALPHA.post-dev", "1!2.0a0.post0.dev0"},
      {"1.0-5", "1.0.post5"},
      {"1.0+Local-Build_7", "1.0+local.build.7"},
  };
  // str() writes the canonical form: an implicit number becomes 0, so ALPHA gives a0 and post
  // gives post0, and separators inside a local label become dots.
  for (const auto& [text, normal] : cases) EXPECT_EQ(v(text).str(), normal) << text;
}

TEST(PackageVersion, TextsThatAreNotVersionsAreRefused) {
  for (const char* text : {"",          "   ",           "latest",         "v",      "1.",     ".1",   "1..0",
                           "1.0+",      "1.0+a..b",      "1.0+a.",         "1.0-",   "1!",     "!1.0", "a1.0",
                           "1.0 beta",  "1.0a1a2",       "1.0.dev1.post1", "1.0-+1", "1.0 +1", "1,0",  "1.0_",
                           "1.0rc1rc2", "2.0.0-SNAPSHOT"}) {
    // Each text must throw. The cases cover empty or blank input, stray or doubled separators,
    // repeated pre-release parts, a dev part before post, and an empty local label.
    EXPECT_THROW(v(text), InvalidVersion) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace drovik
