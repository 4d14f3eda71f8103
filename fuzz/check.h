#pragma once

// What a fuzz target does when a property it checks does not hold: print why and abort, so
// libFuzzer keeps the input that showed it.

#include <cstdio>
#include <cstdlib>

namespace drovik::fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property does not hold: %s\n", what);
  std::abort();
}

}  // namespace drovik::fuzz
