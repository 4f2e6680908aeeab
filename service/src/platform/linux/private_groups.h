#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vexa::service::platform {

// Tells whether a group is the user's private group (see other_users.h),
// reading the machine's accounts at most once for each group asked over its
// life: a start judges many folders and files whose group bits matter, and
// a walk through every passwd and group entry costs seconds on a machine of
// some hundred thousand accounts. What the accounts said stays the answer
// for the object's life, so a member added meanwhile counts from the next
// start on. Safe to ask from several threads; one asking while another
// reads the accounts waits for that answer.
class PrivateGroups {
 public:
  PrivateGroups() = default;
  PrivateGroups(const PrivateGroups&) = delete;
  PrivateGroups& operator=(const PrivateGroups&) = delete;

  // Whether `group` is the private group of the user the calling process
  // runs as: the primary group of the user's passwd entry, with no other
  // member, neither listed in any of the group's entries (several may share
  // its id) nor having it as their own primary group (every passwd entry is
  // looked at). A group, or a user, that the accounts do not know, or
  // accounts that cannot be read through, give false.
  bool Includes(gid_t group);

 private:
  struct User {
    gid_t group;
    std::string name;
  };

  // The passwd entry of `user`, read once.
  const std::optional<User>& EntryOf(uid_t user);

  std::mutex mutex_;
  // Each by the user asking: a process that takes another user's rights
  // asks for that user's groups.
  std::map<uid_t, std::optional<User>> users_;
  std::map<std::pair<uid_t, gid_t>, bool> answers_;
};

}  // namespace vexa::service::platform
