#include "platform/linux/other_users.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/private_groups.h"

namespace vexa::service::platform {

namespace {

constexpr char kAccessList[] = "system.posix_acl_access";
// Where the kernel names an open descriptor: the attribute calls take no
// descriptor opened as a place only, so a file is opened again there.
constexpr char kOpenDescriptors[] = "/proc/self/fd/";
// Mode bits of one class, from the group's class down to the last three bits.
constexpr int kGroupShift = 3;

// The accounts as this process first read them: the service's process is one
// start, and every judge of a folder or a file asks through here (the C
// library's walk through the accounts is the process's too).
PrivateGroups& ThisStartsPrivateGroups() {
  static PrivateGroups groups;
  return groups;
}

struct Entry {
  unsigned tag;
  mode_t permissions;  // ACL_READ, ACL_WRITE, ACL_EXECUTE
  unsigned id;
};

enum class AccessList { kNone, kRead, kUnreadable };

// The folder or regular file open as a place only at `fd`, opened again for
// reading, or -1 with errno set. A folder is opened through itself. A file
// is opened through its name in /proc, where a chroot may have put a link
// to anything: what that opens counts only when it is the very file open at
// `fd`, by device and inode.
int OpenForReading(int fd) {
  struct stat place {};
  if (::fstat(fd, &place) != 0) return -1;
  if (S_ISDIR(place.st_mode)) return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opening anything else may block or act on a device.
  if (!S_ISREG(place.st_mode)) {
    errno = EBADF;
    return -1;
  }
  const std::string name = kOpenDescriptors + std::to_string(fd);
  const int file = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) return -1;
  struct stat opened {};
  if (::fstat(file, &opened) != 0 || opened.st_dev != place.st_dev || opened.st_ino != place.st_ino) {
    ::close(file);
    errno = ESTALE;
    return -1;
  }
  return file;
}

// The attribute's bytes, read from `fd`, opened again for reading when it is
// a descriptor opened as a place only; -1 with errno set.
ssize_t ReadAttribute(int fd, std::vector<char>* bytes) {
  const ssize_t size = ::fgetxattr(fd, kAccessList, bytes->data(), bytes->size());
  if (size >= 0 || errno != EBADF) return size;
  const int readable = OpenForReading(fd);
  if (readable < 0) return -1;
  const ssize_t read = ::fgetxattr(readable, kAccessList, bytes->data(), bytes->size());
  const int error = errno;
  ::close(readable);
  errno = error;
  return read;
}

// The entries of the access list of the file open at `fd`: none on a file
// system without access lists, or on a file that has only its mode.
AccessList ReadAccessList(int fd, std::vector<Entry>* entries) {
  // A header and a few entries; grown as the attribute asks.
  std::vector<char> bytes(sizeof(posix_acl_xattr_header) + 16 * sizeof(posix_acl_xattr_entry));
  ssize_t size;
  while ((size = ReadAttribute(fd, &bytes)) < 0 && errno == ERANGE) bytes.resize(bytes.size() * 2);
  if (size < 0) return errno == ENODATA || errno == EOPNOTSUPP ? AccessList::kNone : AccessList::kUnreadable;
  const auto length = static_cast<std::size_t>(size);
  posix_acl_xattr_header header{};
  if (length < sizeof header || (length - sizeof header) % sizeof(posix_acl_xattr_entry) != 0) {
    return AccessList::kUnreadable;
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return AccessList::kUnreadable;
  for (std::size_t at = sizeof header; at < length; at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry{};
    std::memcpy(&entry, bytes.data() + at, sizeof entry);
    entries->push_back({le16toh(entry.e_tag), static_cast<mode_t>(le16toh(entry.e_perm)), le32toh(entry.e_id)});
  }
  return AccessList::kRead;
}

// Of the group's mode `bits` of what `info` describes, open at `fd`, those
// that let in users other than the user and root.
mode_t GroupBitsOpen(int fd, const struct stat& info, mode_t bits) {
  std::vector<Entry> entries;
  switch (ReadAccessList(fd, &entries)) {
    case AccessList::kNone:
      return IsPrivateGroup(info.st_gid) ? 0 : bits;
    case AccessList::kUnreadable:
      return bits;
    case AccessList::kRead:
      break;
  }
  // The bits are the list's mask already (the owning group's entry's, in a
  // list without one): an entry's own bits count under them.
  mode_t open = 0;
  for (const Entry& entry : entries) {
    const mode_t allowed = (entry.permissions << kGroupShift) & bits;
    if (allowed == 0) continue;
    if ((entry.tag == ACL_USER && entry.id != ::geteuid() && entry.id != 0) || entry.tag == ACL_GROUP ||
        (entry.tag == ACL_GROUP_OBJ && !IsPrivateGroup(info.st_gid))) {
      open |= allowed;
    }
  }
  return open;
}

}  // namespace

bool IsPrivateGroup(gid_t group) { return ThisStartsPrivateGroups().Includes(group); }

mode_t BitsOpenToOtherUsers(int fd, const struct stat& info, mode_t bits) {
  const mode_t open = info.st_mode & bits & kOpenToOthers;
  // The group's bits bound every entry of an access list: without them,
  // neither the list nor the accounts are asked.
  if ((open & S_IRWXG) == 0) return open;
  return (open & ~S_IRWXG) | GroupBitsOpen(fd, info, open & S_IRWXG);
}

bool OtherUsersCanWrite(int fd, const struct stat& info) {
  return BitsOpenToOtherUsers(fd, info, kWritableByOthers) != 0;
}

}  // namespace vexa::service::platform
