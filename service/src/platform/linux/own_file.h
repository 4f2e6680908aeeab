#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/linux/other_users.h"

// The files in the user's own folders that the service takes as the user's:
// the test configuration and the settings, which it reads as the user's word,
// the log, which it writes, and the lock files. Another user's file, or a
// link, left there while the folder was open to others is not.

namespace vexa::service::platform {

// What the file open at `fd` (LookAt's place will do), as `info`, its fstat,
// describes it, is when it is not the user's own regular file with the
// `closed` mode bits clear, such as "a symbolic link", "a FIFO" or "another
// user's file"; empty when it is the user's own. The bits of the user's
// private group count as clear, and the group's bits of a file with an
// access list as its entries allow (see other_users.h): only bits that let
// another user in count.
std::string DescribeForeign(int fd, const struct stat& info, mode_t closed);

// Opens what is at `name` in the open folder `dir` as a place only (O_PATH),
// never following a link and never acting on a device or waiting on a FIFO,
// and fills `*info` with its fstat: its descriptor, for the caller to close,
// or -1 with errno set.
int LookAt(int dir, const std::string& name, struct stat* info);

// Why what `info` describes, found in the place of a file of the service's,
// is left where it is rather than replaced; empty when it may be replaced.
// A device node is kept: only root can make one, so no other user left it,
// and its name may be all that the system reaches the device by.
std::string KeptInPlace(const struct stat& info);

// Opens the file `name` of the open folder `dir` with `flags` (O_RDONLY or
// O_RDWR, and O_CREAT to make it when missing, owner-only), only when what is
// there is the user's own regular file with the `closed` mode bits clear:
// never through a link, never waiting on a FIFO, and judged by what was
// opened. Its descriptor; -1 with errno set when it cannot be opened (ENOENT
// when it is missing), or with `*foreign` set to what it is when it is not
// the user's own (errno is then 0).
int OpenOwnFile(int dir, const std::string& name, int flags, mode_t closed, std::string* foreign);

}  // namespace vexa::service::platform
