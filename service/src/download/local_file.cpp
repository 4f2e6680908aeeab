/*
 * Creates a new owner-only file exclusively, writes all bytes through it, and releases the
 * descriptor in Close or else in the destructor.
 */
#include "download/local_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/linux/platform_utils.h"

namespace vexa::service {

LocalFile::LocalFile(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LocalFile::Write(const char* data, std::size_t length) { return platform::WriteAll(fd_, data, length); }

bool LocalFile::Close() {
  const int fd = fd_;
  // Cleared first so the destructor never closes the descriptor a second time.
  fd_ = -1;
  return fd >= 0 && ::close(fd) == 0;
}

}  // namespace vexa::service
