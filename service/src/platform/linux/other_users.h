#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// What other users than the one the service runs as may do with a file or a
// folder of the user's by its mode. Many systems give each user a group of
// their own, with no other member, and a umask of 002, so the user's programs
// make folders and files that this group may write to: its bits let no other
// user in, and a folder or file is not judged open to others by them. A group
// with any other member may hold a user who would write there.

namespace vexa::service::platform {

// The mode bits that let others write to a file or a folder.
inline constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
// The mode bits of a file that is not owner-only.
inline constexpr mode_t kOpenToOthers = S_IRWXG | S_IRWXO;

// Whether `group` is the user's private group: the primary group of the
// user's passwd entry, with no other member, neither listed in the group's
// entry nor having it as their own primary group (every passwd entry is
// looked at). A group, or a user, that the accounts do not know, or accounts
// that cannot be read through, give false.
bool IsPrivateGroup(gid_t group);

// Of the `bits` (group and others' mode bits) set on what `info` describes,
// those that let users other than the user and root in: everyone's, and the
// group's unless the group is the user's private group.
mode_t BitsOpenToOtherUsers(const struct stat& info, mode_t bits);

// Whether users other than the user and root may write to what `info`
// describes, by its mode.
bool OtherUsersCanWrite(const struct stat& info);

}  // namespace vexa::service::platform
