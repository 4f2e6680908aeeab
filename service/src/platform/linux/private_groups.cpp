#include "platform/linux/private_groups.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vexa::service::platform {

namespace {

// The buffer first given to the C library for one entry of the accounts; a
// larger one is given while an entry does not fit, up to the largest (a
// group of some hundred thousand members).
constexpr std::size_t kFirstBufferSize = 16 * 1024;
constexpr std::size_t kLargestBufferSize = 16 * 1024 * 1024;

// Whether the entry that a call with `buffer` could not fit may be tried
// again with the buffer grown.
bool Grown(int error, std::vector<char>* buffer) {
  if (error != ERANGE || buffer->size() >= kLargestBufferSize) return false;
  buffer->resize(buffer->size() * 2);
  return true;
}

// The C library keeps one walk through each kind of entry for the whole
// process: two threads walking at once would each see only a part of them.
std::mutex& Walks() {
  static std::mutex walks;
  return walks;
}

// Whether an entry of `group` (every entry with its id) lists a member other
// than `user`, or the entries cannot all be read: a member that an unread
// entry may list is not known to be absent. No entry at all is a group that
// the accounts do not know, which counts as open too.
bool ListsAnotherMember(gid_t group, const std::string& user) {
  ::setgrent();
  std::vector<char> buffer(kFirstBufferSize);
  bool known = false;
  bool another = false;
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int error = ::getgrent_r(&entry, buffer.data(), buffer.size(), &found);
    if (Grown(error, &buffer)) continue;
    if (error == ENOENT) break;
    if (error != 0 || found == nullptr) {
      another = true;
      break;
    }
    if (entry.gr_gid != group) continue;
    known = true;
    for (char** member = entry.gr_mem; *member != nullptr && !another; ++member) another = user != *member;
    if (another) break;
  }
  ::endgrent();
  return another || !known;
}

// Whether a passwd entry of another user than `user` has `group` as its
// primary group, or the entries cannot all be read.
bool AnotherHasAsPrimary(gid_t group, uid_t user) {
  ::setpwent();
  std::vector<char> buffer(kFirstBufferSize);
  bool another = false;
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (Grown(error, &buffer)) continue;
    if (error == ENOENT) break;
    if (error != 0 || found == nullptr || (entry.pw_gid == group && entry.pw_uid != user)) {
      another = true;
      break;
    }
  }
  ::endpwent();
  return another;
}

}  // namespace

bool PrivateGroups::Includes(gid_t group) {
  const uid_t user_id = ::geteuid();
  const std::lock_guard<std::mutex> one_reading(mutex_);
  if (const auto known = answers_.find({user_id, group}); known != answers_.end()) return known->second;
  const std::optional<User>& user = EntryOf(user_id);
  bool answer = false;
  if (user && user->group == group) {
    const std::lock_guard<std::mutex> one_walk(Walks());
    answer = !ListsAnotherMember(group, user->name) && !AnotherHasAsPrimary(group, user_id);
  }
  answers_.emplace(std::make_pair(user_id, group), answer);
  return answer;
}

const std::optional<PrivateGroups::User>& PrivateGroups::EntryOf(uid_t user) {
  if (const auto known = users_.find(user); known != users_.end()) return known->second;
  std::vector<char> buffer(kFirstBufferSize);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  do {
    error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
  } while (Grown(error, &buffer));
  std::optional<User> read;
  if (error == 0 && found != nullptr) read = User{entry.pw_gid, entry.pw_name};
  return users_.emplace(user, std::move(read)).first->second;
}

}  // namespace vexa::service::platform
