#include "platform/linux/trusted_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/other_users.h"

namespace vexa::service::platform {

namespace {

// As the kernel's own bound on the links of one path.
constexpr int kMaxLinks = 40;
constexpr mode_t kMadeMode = 0700;
// Opens of one name before what it is decides the refusal.
constexpr int kAttempts = 3;
// A place only: no read right is needed on a folder on the way, and a link
// or anything but a folder fails.
constexpr int kPlaceFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How a refusal speaks of the folder that the caller judges itself.
constexpr char kIt[] = "it";

struct Name {
  std::string text;
  bool from_link;  // a name of a link's target, where nothing is made
};

// The names of `path` in order, leaving out empty ones and ".".
std::deque<Name> NamesOf(const std::string& path, bool from_link) {
  std::deque<Name> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string text = path.substr(start, end - start);
    if (!text.empty() && text != ".") names.push_back({std::move(text), from_link});
    start = end + 1;
  }
  return names;
}

// The path of `name` in the folder at `folder`, for what a refusal names.
std::string Joined(const std::string& folder, const std::string& name) {
  if (name == "..") {
    const std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
  }
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool TrustedOwner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

bool StickyAndOpen(int fd, const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) != 0 && OtherUsersCanWrite(fd, folder);
}

std::string Failed(const std::string& subject, int error) {
  return subject == kIt ? std::string(std::strerror(error)) : fmt::format("{0}: {1}", subject, std::strerror(error));
}

bool ReadLink(int folder, const std::string& name, std::string* target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      *target = std::move(buffer);
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Where a walk ended.
struct Reached {
  int fd = -1;  // the folder reached, when it is used
  int above = -1;  // the folder it was found in by name, as TrustedFolder::Above tells
  struct stat info {};
  bool missing = false;
  std::string refusal;
  int error = 0;  // of the call that failed, when that is the refusal
};

// Opens "/" and judges it: every walk that starts there, or that a link
// sends there, begins so.
Reached OpenRoot(int* fd, struct stat* info) {
  Reached outcome;
  *fd = ::open("/", kPlaceFlags);
  if (*fd < 0 || ::fstat(*fd, info) != 0) {
    outcome.error = errno;
    outcome.refusal = Failed("/", errno);
  } else {
    outcome.refusal = TrustedFolder::JudgeOnTheWay(*fd, *info, "/");
  }
  if (!outcome.refusal.empty() && *fd >= 0) ::close(*fd);
  return outcome;
}

// Takes `names` one by one from the open folder `current` at `path`, which
// it takes over, as TrustedFolder describes. `judge_last`: whether the
// folder reached is judged as those on the way are.
Reached Walk(int current, struct stat here, std::string path, std::deque<Name> names,
                            TrustedFolder::Making making, bool judge_last, TrustedFolder::LastLink last_link) {
  Reached outcome;
  int above = -1;
  const auto refuse = [&](std::string why) {
    ::close(current);
    if (above >= 0) ::close(above);
    outcome.refusal = std::move(why);
    return outcome;
  };
  const auto fail = [&](const std::string& subject, int error) {
    outcome.error = error;
    return refuse(Failed(subject, error));
  };
  int links = 0;
  while (!names.empty()) {
    const Name name = std::move(names.front());
    names.pop_front();
    const bool last = names.empty();
    const bool judged = !last || judge_last;
    const std::string next_path = Joined(path, name.text);
    const std::string subject = judged ? next_path : kIt;
    int next = -1;
    int error = 0;
    struct stat entry {};
    // What a failed open met is looked at again, and the open tried again
    // when that is a folder now: the user's own processes may change a
    // name meanwhile, and a refusal must say what is there.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      next = ::openat(current, name.text.c_str(), kPlaceFlags);
      if (next < 0 && errno == ENOENT && making == TrustedFolder::Making::kMissing && !name.from_link) {
        if (::mkdirat(current, name.text.c_str(), kMadeMode) != 0 && errno != EEXIST) {
          return fail(subject, errno);
        }
        next = ::openat(current, name.text.c_str(), kPlaceFlags);
      }
      error = next < 0 ? errno : 0;
      if (next >= 0 || (error != ENOTDIR && error != ELOOP)) break;
      if (::fstatat(current, name.text.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        break;
      }
      if (!S_ISDIR(entry.st_mode)) break;
    }
    if (next < 0) {
      if (error == ENOENT) {
        ::close(current);
        if (above >= 0) ::close(above);
        outcome.missing = true;
        return outcome;
      }
      const bool link = (error == ENOTDIR || error == ELOOP) && S_ISLNK(entry.st_mode);
      if (!link) return error == ENOTDIR ? refuse(subject + " is not a folder") : fail(subject, error);
      if (last && !name.from_link && last_link == TrustedFolder::LastLink::kRefuse) return refuse("it is a link");
      // Where others may add names, the link may be theirs; it may stay
      // only where they cannot remove a name of the user's.
      if (StickyAndOpen(current, here) && !TrustedOwner(entry.st_uid)) {
        return refuse(subject + " is a link of another user in a folder that other users can write to");
      }
      if (++links > kMaxLinks) return refuse(fmt::format("{0} leads through more than {1} links", subject, kMaxLinks));
      std::string target;
      if (!ReadLink(current, name.text, &target)) return fail(subject, errno);
      std::deque<Name> more = NamesOf(target, true);
      names.insert(names.begin(), more.begin(), more.end());
      if (target.starts_with('/')) {
        ::close(current);
        if (above >= 0) ::close(above);
        above = -1;
        Reached root = OpenRoot(&current, &here);
        if (!root.refusal.empty()) return root;
        path = "/";
      }
      continue;
    }
    struct stat info {};
    if (::fstat(next, &info) != 0) {
      const int failed = errno;
      ::close(next);
      return fail(subject, failed);
    }
    std::string why = judged ? TrustedFolder::JudgeOnTheWay(next, info, subject) : std::string();
    if (!why.empty()) {
      ::close(next);
      return refuse(std::move(why));
    }
    if (above >= 0) ::close(above);
    // Through "..", the folder left is below the one reached, not above it.
    if (name.text == "..") {
      ::close(current);
      above = -1;
    } else {
      above = current;
    }
    current = next;
    here = info;
    path = next_path;
  }
  outcome.fd = current;
  outcome.above = above;
  outcome.info = here;
  return outcome;
}

}  // namespace

TrustedFolder::TrustedFolder(const std::string& path, Making making) {
  if (!path.starts_with('/')) {
    refusal_ = path + " is not an absolute path";
    return;
  }
  int root = -1;
  struct stat info {};
  Reached reached = OpenRoot(&root, &info);
  if (reached.refusal.empty()) reached = Walk(root, info, "/", NamesOf(path, false), making, true, LastLink::kFollow);
  Take(reached.fd, reached.above, reached.info, reached.missing, std::move(reached.refusal), reached.error);
}

TrustedFolder::TrustedFolder(int folder, const std::string& folder_path, const std::string& name, Making making,
                             LastLink link) {
  const int start = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  struct stat info {};
  if (start < 0 || ::fstat(start, &info) != 0) {
    error_ = errno;
    refusal_ = std::strerror(errno);
    if (start >= 0) ::close(start);
    return;
  }
  Reached reached = Walk(start, info, folder_path, {{name, false}}, making, false, link);
  Take(reached.fd, reached.above, reached.info, reached.missing, std::move(reached.refusal), reached.error);
}

TrustedFolder::~TrustedFolder() {
  if (fd_ >= 0) ::close(fd_);
  if (above_ >= 0) ::close(above_);
}

std::string TrustedFolder::JudgeOnTheWay(int fd, const struct stat& info, const std::string& subject) {
  if (!S_ISDIR(info.st_mode)) return subject + " is not a folder";
  if (!TrustedOwner(info.st_uid)) return subject + " belongs to another user";
  if ((info.st_mode & S_ISVTX) == 0 && OtherUsersCanWrite(fd, info)) {
    return "other users can write to " + subject;
  }
  return {};
}

void TrustedFolder::Take(int fd, int above, const struct stat& info, bool missing, std::string refusal, int error) {
  fd_ = fd;
  above_ = above;
  info_ = info;
  missing_ = missing;
  refusal_ = std::move(refusal);
  error_ = error;
}

}  // namespace vexa::service::platform
