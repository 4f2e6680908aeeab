#pragma once

// Ends a fuzz run when a property of a parser's answer does not hold, naming
// the property, so that a crash report says what broke.

#include <cstdio>
#include <cstdlib>

namespace vexa::fuzz {

inline void CheckThat(bool holds, const char* property, const char* file, int line) {
  if (holds) return;
  std::fprintf(stderr, "%s:%d: does not hold: %s\n", file, line, property);
  std::abort();
}

}  // namespace vexa::fuzz

#define FUZZ_CHECK(property) ::vexa::fuzz::CheckThat(static_cast<bool>(property), #property, __FILE__, __LINE__)
