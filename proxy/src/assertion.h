#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant of the proxy stops the process, in release builds too:
// going on with a corrupted tracker would lose or misroute client messages.
#define VEXA_PROXY_ASSERT(condition)                                                 \
  do {                                                                               \
    if (!(condition)) {                                                              \
      ::vexa::proxy::detail::AssertionFailed(#condition, __FILE__, __LINE__, __func__); \
    }                                                                                \
  } while (false)

namespace vexa::proxy::detail {

[[noreturn]] inline void AssertionFailed(const char* condition, const char* file, int line,
                                         const char* function) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vexa::proxy::detail
