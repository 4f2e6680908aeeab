// ReplaceString lives apart from the other helpers: GCC 12 reports a false
// "maybe uninitialized" inside libstdc++'s regex compiler when it is built with
// the sanitizers, and the warning can only be silenced for a whole file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <regex>

#include "common/utils.h"

namespace device::utils {

std::string ReplaceString(const std::string& s, const std::string& pattern, const std::string& replacement) {
  try {
    return std::regex_replace(s, std::regex(pattern, std::regex::ECMAScript), replacement);
  } catch (const std::regex_error&) {
    return s;  // an invalid pattern
  }
}

}  // namespace device::utils
