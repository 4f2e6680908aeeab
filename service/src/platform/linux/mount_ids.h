#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vexa::service::platform {

// The id of the mount that the file or folder open at `fd` (a descriptor
// opened as a place only will do) is on, as the kernel says of that
// descriptor itself, on every kernel in use: statx's, in `info`, from Linux
// 5.8 on; before that, or without statx (where the C library answers statx
// from fstatat), the one that name_to_handle_at gives on a file system that
// has file handles, and on any file system the one that the kernel gives in
// its description of the descriptor in /proc/<pid>/fdinfo from Linux 3.15
// on, when the way there, name by name from /proc, is the kernel's own:
// never a link, and on /proc's procfs, with no mount made on any name.
// Nothing, with `*why` for the log,
// when none of them says it. The mount table is no stand-in: in a chroot it
// leaves out the mounts whose mount point is outside the root, a mount made
// after it was read is not in it, and it lists no device for the files of an
// overlay whose layers are on other file systems.
std::optional<std::uint64_t> MountIdOf(int fd, const struct statx& info, std::string* why);

}  // namespace vexa::service::platform
