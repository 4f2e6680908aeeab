#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// What other users than the one the service runs as may do with a file or a
// folder of the user's, by all of its access: its mode bits and the entries
// of its access list (POSIX ACL). Many systems give each user a group of
// their own, with no other member, and a umask of 002, so the user's programs
// make folders and files that this group may write to: its bits let no other
// user in, and a folder or file is not judged open to others by them. A group
// with any other member may hold a user who would write there.
//
// On a file or folder with an access list, the group's mode bits are the
// list's mask, which bounds each named user's and named group's entry as
// well as the owning group's: each of them counts under the mask. The private
// group's allowance is the owning group's entry's alone: a named group's
// entry lets others in, even one that names the private group, and so does a
// named user's, unless it names the user or root. A file system without
// access lists has the mode bits only.

namespace vexa::service::platform {

// The mode bits that let others write to a file or a folder.
inline constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
// The mode bits of a file that is not owner-only.
inline constexpr mode_t kOpenToOthers = S_IRWXG | S_IRWXO;

// Whether `group` is the user's private group (see PrivateGroups), as the
// accounts said when this process first asked.
bool IsPrivateGroup(gid_t group);

// Of the `bits` (group and others' mode bits) set on the file or folder open
// at `fd` (a descriptor opened as a place only, O_PATH, will do), as `info`,
// its fstat, describes it: those that let users other than the user and root
// in. Everyone's, and the group's as the entries they stand for allow. An
// access list that cannot be read lets the group's bits in: whom they let in
// is not known.
mode_t BitsOpenToOtherUsers(int fd, const struct stat& info, mode_t bits);

// Whether users other than the user and root may write to the file or
// folder open at `fd`, as `info` describes it.
bool OtherUsersCanWrite(int fd, const struct stat& info);

}  // namespace vexa::service::platform
