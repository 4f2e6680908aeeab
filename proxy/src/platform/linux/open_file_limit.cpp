/*
 * Reads and raises the process's RLIMIT_NOFILE, and counts its open descriptors through
 * /proc/self/fd. Failures come back as errno values in the results, never as exceptions.
 */
#include "open_file_limit.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vexa::proxy::platform {

OpenFileLimit ReadOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {0, 0, errno};
  }
  return {limit.rlim_cur, limit.rlim_max, 0};
}

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit result = ReadOpenFileLimit();
  // There is nothing to raise when the limit could not be read or the soft limit already reaches
  // the hard one.
  if (result.error != 0 || result.soft >= result.hard) {
    return result;
  }
  const rlimit raised{result.hard, result.hard};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
    result.soft = result.hard;
  } else {
    result.error = errno;
  }
  return result;
}

OpenFileCount CountOpenFiles() {
  std::error_code error;
  std::filesystem::directory_iterator entry("/proc/self/fd", error);
  OpenFileCount result;
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++result.count;
  }
  if (error) {
    // An error partway through the listing drops the partial count.
    return {0, error.value()};
  }
  // The listing's own descriptor is among the entries while it runs.
  result.count = result.count > 0 ? result.count - 1 : 0;
  return result;
}

}  // namespace vexa::proxy::platform
