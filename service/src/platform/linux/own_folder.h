#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/trusted_folder.h"

namespace vexa::service::platform {

// A folder that holds what the service reads as the user's own (the test
// configuration, the settings) or writes for the user, held open while it is
// used: what is read or written through Descriptor() stays in the folder that
// was judged, whatever happens to its path meanwhile. It is reached as
// TrustedFolder tells, so what is done there by path stays there too.
class OwnFolder {
 public:
  enum class Links {
    kFollow,  // a link is followed, and the folder it leads to is judged
    kRefuse,  // a link in the folder's place is refused
  };

  enum class Narrowing {
    kNone,
    // A folder of the user's own is made owner-only before it is judged: for
    // the folders whose content the service makes itself and checks, or
    // clears, so that nothing another user put there while it was open is
    // taken as the user's (the log's, the downloads' and their locks').
    kToOwnerOnly,
  };

  using Making = TrustedFolder::Making;

  // The device and inode of a folder, which no path can disguise.
  struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
  };

  // Opens the folder `name` in the XDG folder `home` and judges it, and the
  // folders on the way as TrustedFolder does. `kept` is never narrowed: the
  // configuration folder, when it plays this folder's role too.
  OwnFolder(const std::string& home, const std::string& name, Links links, Narrowing narrowing = Narrowing::kNone,
            Making making = Making::kNone, std::optional<Identity> kept = std::nullopt);
  // The same for the folder `name` in `parent`, a usable one at `parent_path`.
  OwnFolder(const OwnFolder& parent, const std::string& parent_path, const std::string& name, Links links,
            Narrowing narrowing, Making making, std::optional<Identity> kept);
  ~OwnFolder();
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;

  // Why the folder open at `fd` (as a place only will do), as `info`
  // describes it, cannot be trusted with the user's files; empty when it
  // can. Only a folder of the user's own (its owner, not its group, decides)
  // that no other user can write to is trusted: a folder open to its group's
  // writes is refused too, as ssh refuses one, since the group may hold
  // other users, unless it is the user's private group, and so is one whose
  // access list lets another user write (see other_users.h).
  static std::string Judge(int fd, const struct stat& info);

  // Open, and trusted.
  bool Usable() const { return fd_ >= 0; }
  // Nothing is at the path: the folder is not made yet. Neither usable nor refused.
  bool Missing() const { return missing_; }
  // Why the folder is not used, when it is there but not usable. A folder on
  // the way is named; the folder itself is "it".
  const std::string& Refusal() const { return refusal_; }
  // The errno of the call whose failure is the refusal; 0 when the refusal
  // is a judgement of what was found.
  int RefusalError() const { return error_; }
  // The open folder, while usable.
  int Descriptor() const { return fd_; }
  // The folder that the way led to, whether or not it is usable itself: none
  // when it is missing, or the way there was refused. What the walk opened
  // tells it, never the path again.
  const std::optional<Identity>& Reached() const { return reached_; }
  // Whether the folder reached is `folder`, or lies somewhere below it: what
  // removes all that `folder` holds would take it too. Told by the folders
  // that hold it in turn, up to the root, as the kernel keeps them, never by
  // a path; false when no folder was reached. A folder reached that cannot
  // be searched is below what holds the folder the way found it in. A mount
  // is seen where it is mounted only: a bind mount elsewhere of a folder
  // below `folder` is not within it here (what removes there spares such a
  // folder by its identity, see TreeRemoval). Nothing, with `*error` (an
  // errno), when that cannot be told.
  std::optional<bool> Within(const Identity& folder, int* error) const;

 private:
  // The folder above the one reached, as a place, or -1 with errno set.
  int FolderAbove() const;

  // Opens `name` in the usable folder `folder` at `folder_path`, and judges it.
  void Open(int folder, const std::string& folder_path, const std::string& name, Links links, Narrowing narrowing,
            Making making, std::optional<Identity> kept);

  int fd_ = -1;
  // The folder reached, while reached_ is set.
  std::unique_ptr<TrustedFolder> place_;
  std::optional<Identity> reached_;
  bool missing_ = false;
  std::string refusal_;
  int error_ = 0;
};

}  // namespace vexa::service::platform
