#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace vexa::proxy::platform {

// The process's limit of open files after RaiseOpenFileLimit.
struct OpenFileLimit {
  // The limit the process runs with, and the most it could be raised to;
  // both 0 when they could not be read.
  rlim_t soft = 0;
  rlim_t hard = 0;
  // 0, or the errno of the reading or the raising that failed.
  int error = 0;
};

// The files the process holds open.
struct OpenFileCount {
  std::size_t count = 0;
  // 0, or the errno of the count that failed.
  int error = 0;
};

// Raises the soft limit of open files to the hard one: every client holds a
// socket, and the soft limit that programs usually start with (1024) would
// turn clients away long before the hard one.
OpenFileLimit RaiseOpenFileLimit();

// The limit of open files the process runs with now.
OpenFileLimit ReadOpenFileLimit();

// Counts the entries of /proc/self/fd, less the one the listing itself opens.
OpenFileCount CountOpenFiles();

}  // namespace vexa::proxy::platform
