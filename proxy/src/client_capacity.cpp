/*
 * Turns the process's soft limit of open files and its count of open files into the number of
 * clients the server may hold, leaving out the reserve. When either one cannot be read, the result
 * is an unknown capacity that carries the reason.
 */
#include "client_capacity.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/linux/open_file_limit.h"

namespace vexa::proxy {

ClientCapacity ClientCapacity::Unknown(std::string failure) {
  ClientCapacity unknown;
  unknown.failure_ = std::move(failure);
  return unknown;
}

ClientCapacity ClientCapacity::Measure() {
  const platform::OpenFileLimit limit = platform::ReadOpenFileLimit();
  if (limit.error != 0) {
    return Unknown(std::string("cannot read the limit of open files: ") + std::strerror(limit.error));
  }
  const platform::OpenFileCount open = platform::CountOpenFiles();
  if (open.error != 0) {
    return Unknown(std::string("cannot count the open files in /proc/self/fd: ") + std::strerror(open.error));
  }
  constexpr rlim_t kLargest = std::numeric_limits<std::size_t>::max();
  ClientCapacity capacity;
  // rlim_t can be wider than size_t, so an unlimited or huge soft limit is capped at the largest
  // size_t.
  capacity.limit_ = static_cast<std::size_t>(std::min(limit.soft, kLargest));
  capacity.open_ = open.count;
  const std::size_t taken = capacity.open_ + kReservedFiles;
  // Example: with a soft limit of 1024 and 40 files open, 1024 - (40 + 32) leaves 952 clients.
  // When the open files plus the reserve reach the limit, the count is 0 rather than an unsigned
  // wrap-around.
  capacity.clients_ = capacity.limit_ > taken ? capacity.limit_ - taken : 0;
  return capacity;
}

}  // namespace vexa::proxy
