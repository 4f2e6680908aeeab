#pragma once

// The XDG folders and the service's own folder in each: where they are, and
// how each is reached, made and judged.
//
// The service's folders are reached only through folders that no other user
// can change (see TrustedFolder); those it makes are owner-only, the missing
// ones above them too, and existing ones of the user's own are narrowed to
// owner-only, except the configuration folder, whatever other role it plays.

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/own_folder.h"

namespace vexa::service::platform {

inline constexpr char kVexaDirectory[] = "VexaTovren";

// XDG base folders, each "$XDG_..._HOME" when set to an absolute path (an
// empty or relative value is ignored), else the usual place under the home
// folder: "$HOME", or the user's passwd entry's when HOME is unset or empty.
std::string GetConfigHome();
std::string GetStateHome();
std::string GetCacheHome();

// For the log, a line for each folder of the service's (the log's, the
// service's cache folder) that is also the configuration folder: it is then
// judged as it is, never narrowed. Each is the folder that the way to it
// leads to, as for its role. The download folder plays no other role (see
// RoleFoldersIn).
std::vector<std::string> FoldersSharedWithTheConfiguration();
// Of a folder whose content the service removes (the download folder,
// `folder`): whether that would take the files of another role, as it is the
// configuration folder or the log folder, or holds one of them somewhere
// below. Which, for the log ("is also the configuration folder /x", "holds
// the log folder /y", or "may hold …" with why, when that cannot be told);
// empty when neither. Each is the folder that the way to it leads to, as for
// its role: one that is missing, or whose way is refused, plays none.
std::string RoleFoldersIn(const OwnFolder::Identity& folder);

// A folder that no removal of the service's takes, nor anything in it.
struct SparedFolder {
  std::string name;  // for the log: "the configuration folder /x"
  OwnFolder::Identity identity;
};
// The configuration folder and the log folder, each the folder that the way
// to it leads to, as for its role, whether or not it is used; one that is
// missing, or whose way is refused, is not there to be spared.
std::vector<SparedFolder> SparedFolders();

// Creates the folder and its parents; an existing folder counts as success.
bool MakeDirectory(const std::string& path);
// `path` + "/" + `component`, or `path` alone when `component` is empty.
std::string AddPathComponent(const std::string& path, const std::string& component);

// --- For the service's files in these folders -----------------------------

// The service's folder in the XDG folder `home`.
std::string ServiceFolderOf(const std::string& home);
// The service's folder in the configuration home.
std::string ConfigFolder();
// The configuration folder's identity, when the way to it leads to it: a
// folder that also plays another role (the same XDG folder for both, or
// links that lead to one) is never narrowed for that role. One whose way is
// refused plays no other role, as its path may lead wherever another user
// chose; nor does a missing one.
std::optional<OwnFolder::Identity> ConfigFolderIdentity();
// The service's folder in the XDG folder `home`, for the files the service
// makes there itself: made (with what is missing above it) when missing, and
// narrowed to owner-only unless it is the configuration folder too; never a
// link.
OwnFolder ServiceFolder(const std::string& home);
// The configuration folder, for the files that the service takes as the
// user's word (the test configuration, the settings). A link is followed, as
// dotfile managers make such links, and the folder it leads to is judged.
// Never narrowed: what another user put there while it was open to them
// would stay.
OwnFolder OpenConfigFolder(OwnFolder::Making making = OwnFolder::Making::kNone);
// Why `folder` is not usable, when it was to be made.
std::string WhyNotUsable(const OwnFolder& folder);
// `name` in the service's folder under the XDG folder `home`. Another user's
// folder could hand the file to that user, or swap it for a link to one of
// ours: the folder is made private first, and nothing is kept anywhere else.
// Empty when it cannot be, with `*failure` naming the folder (as `what`) and
// why.
std::string PrivateFile(const std::string& home, const std::string& name, const char* what, std::string* failure);

}  // namespace vexa::service::platform
