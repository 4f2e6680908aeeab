#include "open_file_limit.h"

#include <cerrno>

namespace vexa::proxy::platform {

OpenFileLimit RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {0, 0, errno};
  }
  OpenFileLimit result{limit.rlim_cur, limit.rlim_max, 0};
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
      result.soft = limit.rlim_max;
    } else {
      result.error = errno;
    }
  }
  return result;
}

}  // namespace vexa::proxy::platform
