#include "platform/linux/other_users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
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

struct User {
  uid_t id;
  gid_t group;
  std::string name;
};

// The passwd entry of the user the service runs as.
std::optional<User> TheUser() {
  std::vector<char> buffer(kFirstBufferSize);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  do {
    error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  } while (Grown(error, &buffer));
  if (error != 0 || found == nullptr) return std::nullopt;
  return User{entry.pw_uid, entry.pw_gid, entry.pw_name};
}

// Whether the entry of `group` lists a member other than `user`, or cannot
// be read: a member it may list is not known to be absent.
bool ListsAnotherMember(gid_t group, const std::string& user) {
  std::vector<char> buffer(kFirstBufferSize);
  struct group entry {};
  struct group* found = nullptr;
  int error;
  do {
    error = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found);
  } while (Grown(error, &buffer));
  if (error != 0 || found == nullptr) return true;
  for (char** member = entry.gr_mem; *member != nullptr; ++member) {
    if (user != *member) return true;
  }
  return false;
}

// Whether a passwd entry of another user than `user` has `group` as its
// primary group, or the entries cannot all be read.
bool AnotherHasAsPrimary(gid_t group, uid_t user) {
  // The C library keeps one walk through the entries for the whole process:
  // two threads walking at once would each see only a part of them.
  static std::mutex walk;
  const std::lock_guard<std::mutex> one_at_a_time(walk);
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

bool IsPrivateGroup(gid_t group) {
  const std::optional<User> user = TheUser();
  return user && user->group == group && !ListsAnotherMember(group, user->name) &&
         !AnotherHasAsPrimary(group, user->id);
}

mode_t BitsOpenToOtherUsers(const struct stat& info, mode_t bits) {
  const mode_t open = info.st_mode & bits & kOpenToOthers;
  // The accounts are asked only when the group's bits matter.
  if ((open & S_IRWXG) == 0 || !IsPrivateGroup(info.st_gid)) return open;
  return open & ~S_IRWXG;
}

bool OtherUsersCanWrite(const struct stat& info) { return BitsOpenToOtherUsers(info, kWritableByOthers) != 0; }

}  // namespace vexa::service::platform
