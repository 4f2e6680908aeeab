#pragma once

#include <sys/stat.h>

#include <string>

namespace vexa::service::platform {

// A folder reached only through folders that no user but the service's own
// and root can change, held open. Like ssh with a home, the service keeps
// nothing of the user's where another user could swap a folder on the way
// for a link to one of theirs: what it later does by path there would then
// land wherever that user chose, however carefully the last folder was
// judged. So each name on the way is opened in the folder before it, the
// kernel never following a link, and judged by what was opened:
//   - a folder must belong to the user or root, and be closed to the writes
//     of everyone, of its group unless that is the user's private group, and
//     of the other users and groups that its access list names (see
//     other_users.h), unless it is sticky (as /tmp is);
//   - in a sticky folder that others can write to, a link taken there must
//     be the user's or root's, as the folders are;
//   - a link is followed by hand, its target judged the same way.
// Whatever is reached so stays where it was judged: only the user or root
// can change any folder on the way, whatever the timing.
class TrustedFolder {
 public:
  enum class Making {
    kNone,
    // A missing folder of the path is made, owner-only; folders that a
    // link leads to are never made.
    kMissing,
  };
  enum class LastLink {
    kFollow,  // a link in the last name's place is followed, and its target judged
    kRefuse,  // a link in the last name's place is refused: "it is a link"
  };

  // Opens the folder at the absolute `path`, judging every folder from "/"
  // down to it, that one too. A refusal names the folder and says why.
  explicit TrustedFolder(const std::string& path, Making making = Making::kNone);
  // Opens the folder `name` (one name) in `folder`, an open folder at
  // `folder_path` that only the user or root can change, judging the folders
  // on the way there when the name is a link; the folder reached is left to
  // the caller to judge, and a refusal about it speaks of "it".
  TrustedFolder(int folder, const std::string& folder_path, const std::string& name, Making making, LastLink link);
  ~TrustedFolder();
  TrustedFolder(const TrustedFolder&) = delete;
  TrustedFolder& operator=(const TrustedFolder&) = delete;

  // Why the folder open at `fd`, as `info` describes it, on the way to the
  // user's files would let another user change the way; empty when it would
  // not. `subject` names it in the answer.
  static std::string JudgeOnTheWay(int fd, const struct stat& info, const std::string& subject);

  bool Usable() const { return fd_ >= 0; }
  // A folder of the path is not there (and was not to be made).
  bool Missing() const { return missing_; }
  // Why it is not used, when it is there but not usable.
  const std::string& Refusal() const { return refusal_; }
  // The errno of the call whose failure is the refusal; 0 when the refusal
  // is a judgement of what was found.
  int RefusalError() const { return error_; }
  // The folder reached, while usable: open as a place only (O_PATH), for the
  // calls that take a folder and a name.
  int Descriptor() const { return fd_; }
  // What fstat says of the folder reached, while usable.
  const struct stat& Info() const { return info_; }
  // The folder that the walk found the folder reached in, by its name, as a
  // place only (O_PATH), while usable: -1 when the walk ended at "/" or with
  // "..", which left a folder below the one reached.
  int Above() const { return above_; }

 private:
  void Take(int fd, int above, const struct stat& info, bool missing, std::string refusal, int error);

  int fd_ = -1;
  int above_ = -1;
  struct stat info_ {};
  bool missing_ = false;
  std::string refusal_;
  int error_ = 0;
};

}  // namespace vexa::service::platform
