/*
 * Finds the XDG folders and the service's folder in each, and opens each folder for its role
 * through OwnFolder. The configuration folder follows links and is never narrowed. The service's
 * other folders refuse links, are made when missing, and are narrowed unless they are the
 * configuration folder. The identities of the configuration and log folders, as their ways reach
 * them, let FoldersSharedWithTheConfiguration, RoleFoldersIn and SparedFolders compare folders by
 * device and inode, not by path. Every call opens its folders afresh.
 */
#include "platform/linux/service_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace vexa::service::platform {
namespace fs = std::filesystem;

namespace {

std::string HomeFolder() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return home;
  }
  // Without HOME, the account's own entry still names the home folder.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf gives no bound (-1), a 16384-byte buffer is used.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  // With neither HOME nor a passwd entry, paths resolve relative to the process's current folder.
  return ".";
}

std::string XdgFolder(const char* variable, const char* fallback) {
  // Only an absolute value is taken: for example, XDG_CONFIG_HOME set to "cfg" or left empty gives
  // "$HOME/.config".
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return value;
  }
  return HomeFolder() + "/" + fallback;
}

// The log folder as the service reaches it for the log, but neither made nor
// narrowed.
OwnFolder LogFolderAsReached() { return OwnFolder(GetStateHome(), kVexaDirectory, OwnFolder::Links::kRefuse); }

}  // namespace

std::string ServiceFolderOf(const std::string& home) { return AddPathComponent(home, kVexaDirectory); }

std::string ConfigFolder() { return ServiceFolderOf(GetConfigHome()); }

std::optional<OwnFolder::Identity> ConfigFolderIdentity() { return OpenConfigFolder().Reached(); }

OwnFolder ServiceFolder(const std::string& home) {
  // Passing the configuration folder's identity as kept stops this folder being narrowed when it
  // is that folder, for instance when XDG_STATE_HOME equals XDG_CONFIG_HOME.
  return OwnFolder(home, kVexaDirectory, OwnFolder::Links::kRefuse, OwnFolder::Narrowing::kToOwnerOnly,
                   OwnFolder::Making::kMissing, ConfigFolderIdentity());
}

std::string WhyNotUsable(const OwnFolder& folder) {
  // A missing folder has no refusal text, so ENOENT's message is given instead.
  return folder.Missing() ? std::strerror(ENOENT) : folder.Refusal();
}

OwnFolder OpenConfigFolder(OwnFolder::Making making) {
  return OwnFolder(GetConfigHome(), kVexaDirectory, OwnFolder::Links::kFollow, OwnFolder::Narrowing::kNone, making);
}

std::string PrivateFile(const std::string& home, const std::string& name, const char* what, std::string* failure) {
  // Opening the folder makes and narrows it. The descriptor closes on return and only the path is
  // handed back, so whoever opens the file reaches it again by path.
  const OwnFolder folder = ServiceFolder(home);
  if (!folder.Usable()) {
    if (failure != nullptr) {
      *failure = fmt::format("Unable to prepare {0} {1}: {2}", what, ServiceFolderOf(home), WhyNotUsable(folder));
    }
    return {};
  }
  return AddPathComponent(ServiceFolderOf(home), name);
}

std::string GetConfigHome() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string GetStateHome() { return XdgFolder("XDG_STATE_HOME", ".local/state"); }
std::string GetCacheHome() { return XdgFolder("XDG_CACHE_HOME", ".cache"); }

std::vector<std::string> FoldersSharedWithTheConfiguration() {
  const std::optional<OwnFolder::Identity> config = ConfigFolderIdentity();
  if (!config) return {};
  // Each reached as the service reaches it for its role, but neither made
  // nor narrowed.
  const OwnFolder log = LogFolderAsReached();
  // The cache folder is reached with links refused, as ServiceFolder reaches it, so a link there
  // to the configuration folder is refused rather than reported.
  const OwnFolder cache(GetCacheHome(), kVexaDirectory, OwnFolder::Links::kRefuse);
  const struct {
    const char* role;
    std::string path;
    std::optional<OwnFolder::Identity> identity;
  } folders[] = {
      {"log folder", ServiceFolderOf(GetStateHome()), log.Reached()},
      {"cache folder", ServiceFolderOf(GetCacheHome()), cache.Reached()},
  };
  std::vector<std::string> notes;
  for (const auto& folder : folders) {
    // config is known to be set here, so a missing or refused folder, having no identity, never
    // matches.
    if (folder.identity == config) {
      notes.push_back(fmt::format("The {0} {1} is also the configuration folder {2}, which is never narrowed to "
                                  "owner-only: the {0} is used as it is, and only while no other user can write to "
                                  "it.",
                                  folder.role, folder.path, ConfigFolder()));
    }
  }
  return notes;
}

std::string RoleFoldersIn(const OwnFolder::Identity& folder) {
  const OwnFolder config = OpenConfigFolder();
  const OwnFolder log = LogFolderAsReached();
  const struct {
    const char* role;
    std::string path;
    const OwnFolder& reached;
  } roles[] = {
      {"configuration folder", ConfigFolder(), config},
      {"log folder", ServiceFolderOf(GetStateHome()), log},
  };
  for (const auto& role : roles) {
    // Sameness is checked before containment, and the configuration folder before the log folder,
    // so the first role that matches gives the answer.
    if (role.reached.Reached() == folder) return fmt::format("is also the {0} {1}", role.role, role.path);
    int error = 0;
    const std::optional<bool> within = role.reached.Within(folder, &error);
    // A role whose folder cannot be walked upward is reported as a possible holder rather than
    // skipped.
    if (!within) return fmt::format("may hold the {0} {1} ({2})", role.role, role.path, std::strerror(error));
    if (*within) return fmt::format("holds the {0} {1}", role.role, role.path);
  }
  return {};
}

std::vector<SparedFolder> SparedFolders() {
  const std::pair<std::string, std::optional<OwnFolder::Identity>> roles[] = {
      {"the configuration folder " + ConfigFolder(), ConfigFolderIdentity()},
      {"the log folder " + ServiceFolderOf(GetStateHome()), LogFolderAsReached().Reached()},
  };
  std::vector<SparedFolder> spared;
  for (const auto& [name, identity] : roles) {
    // A folder with no identity has nothing to compare, so it is left out.
    if (identity) spared.push_back({name, *identity});
  }
  return spared;
}

bool MakeDirectory(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  // is_directory confirms that what now stands at the path is a folder, whatever
  // create_directories left in ec.
  return !ec && fs::is_directory(path, ec);
}

std::string AddPathComponent(const std::string& path, const std::string& component) {
  if (component.empty()) {
    return path;
  }
  // No separator is dropped or collapsed: ("/a/", "b") gives "/a//b", and ("", "b") gives "/b".
  return path + "/" + component;
}

}  // namespace vexa::service::platform
