#include "platform/linux/platform_utils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/utils.h"
#include "platform/linux/own_file.h"
#include "platform/linux/own_folder.h"
#include "service_version.h"

namespace vexa::service::platform {
namespace fs = std::filesystem;

namespace {

// The temporary file of an atomic write is named after the file it replaces,
// a dot and this many letters or digits, as mkstemp names its files.
constexpr std::size_t kTemporaryLetters = 6;
// Fresh names tried before an atomic write gives up.
constexpr int kTemporaryNameAttempts = 100;

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return home;
  }
  // Without HOME, the account's own entry still names the home folder.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return ".";
}

std::string XdgFolder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return value;
  }
  return HomeFolder() + "/" + fallback;
}

std::string ServiceFolderOf(const std::string& home) { return AddPathComponent(home, kVexaDirectory); }

std::string ConfigFolder() { return ServiceFolderOf(GetConfigHome()); }

// The configuration folder's identity, when it is there: a folder that also
// plays another role (the same XDG folder for both, or links that lead to
// one) is never narrowed for that role.
std::optional<OwnFolder::Identity> ConfigFolderIdentity() { return OwnFolder::IdentityOf(ConfigFolder()); }

// The service's folder in the XDG folder `home`, for the files the service
// makes there itself: made (with what is missing above it) when missing, and
// narrowed to owner-only unless it is the configuration folder too; never a
// link.
OwnFolder ServiceFolder(const std::string& home) {
  return OwnFolder(home, kVexaDirectory, OwnFolder::Links::kRefuse, OwnFolder::Narrowing::kToOwnerOnly,
                   OwnFolder::Making::kMissing, ConfigFolderIdentity());
}

// Why `folder` is not usable, when it was to be made.
std::string WhyNotUsable(const OwnFolder& folder) {
  return folder.Missing() ? std::strerror(ENOENT) : folder.Refusal();
}

// The configuration folder, for the files that the service takes as the
// user's word (the test configuration, the settings). A link is followed, as
// dotfile managers make such links, and the folder it leads to is judged.
// Never narrowed: what another user put there while it was open to them
// would stay.
OwnFolder OpenConfigFolder(OwnFolder::Making making = OwnFolder::Making::kNone) {
  return OwnFolder(GetConfigHome(), kVexaDirectory, OwnFolder::Links::kFollow, OwnFolder::Narrowing::kNone, making);
}

enum class FileRead { kRead, kMissing, kRefused, kFailed };

// Reads the whole file `name` of the open folder `dir` into `*bytes`, when it
// is the user's own regular file that no other user can write to: another
// user's would pass for the user's word. A file that is not there is
// kMissing; one that is not the user's own is kRefused, with `*why` saying
// what it is; one that cannot be opened or read is kFailed, with `*why` the
// error.
FileRead ReadOwnFile(int dir, const std::string& name, std::string* bytes, std::string* why) {
  std::string foreign;
  const int fd = OpenOwnFile(dir, name, O_RDONLY, kWritableByOthers, &foreign);
  if (fd < 0) {
    if (!foreign.empty()) {
      *why = "it is " + foreign;
      return FileRead::kRefused;
    }
    *why = std::strerror(errno);
    return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
  }
  bytes->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) *why = std::strerror(errno);
      ::close(fd);
      return n < 0 ? FileRead::kFailed : FileRead::kRead;
    }
    bytes->append(chunk, static_cast<std::size_t>(n));
  }
}

// The JSON object in the file `name` of the configuration folder; nothing
// when the folder or the file is not the user's own, or the file holds no
// object.
std::optional<nlohmann::json> ReadConfigObject(const std::string& name) {
  const OwnFolder folder = OpenConfigFolder();
  if (!folder.Usable()) {
    return std::nullopt;
  }
  std::string bytes;
  std::string why;
  if (ReadOwnFile(folder.Descriptor(), name, &bytes, &why) != FileRead::kRead) {
    return std::nullopt;
  }
  nlohmann::json document = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  return document;
}

// `count` random letters and digits into `*letters`; false, with errno set,
// when the kernel gives no random bytes.
bool RandomLetters(std::size_t count, std::string* letters) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> noise(count);
  if (::getrandom(noise.data(), noise.size(), 0) != static_cast<ssize_t>(noise.size())) {
    return false;
  }
  letters->clear();
  for (unsigned char byte : noise) letters->push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
  return true;
}

// A new file beside `name` in the open folder `dir`, named as
// IsTemporaryFileOf knows it, readable by its owner only; its descriptor and
// name, or -1 with errno set.
int CreateTemporaryFile(int dir, const std::string& name, std::string* temp) {
  std::string letters;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    if (!RandomLetters(kTemporaryLetters, &letters)) return -1;
    *temp = name + "." + letters;
    const int fd = ::openat(dir, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes `data` to a temporary file beside `name` in the open folder `dir`
// (mode 0600), flushes it to disk and renames it over `name`, so a reader sees
// the old or the new file, never a part of one. 0, or the error of the step
// that failed.
int WriteFileAtomically(int dir, const std::string& name, const std::string& data) {
  std::string temp;
  const int fd = CreateTemporaryFile(dir, name, &temp);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  if (!WriteAll(fd, data.data(), data.size()) || fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return error;
  }
  fsync(dir);
  return 0;
}

// Whether `name` is that of a temporary file of an atomic write of `base`.
bool IsTemporaryFileOf(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 1 + kTemporaryLetters || !name.starts_with(base + ".")) {
    return false;
  }
  return std::all_of(name.end() - kTemporaryLetters, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void Note(std::string* note, std::string text) {
  if (note != nullptr) *note = std::move(text);
}

// Before a settings file that holds no JSON object is replaced, its bytes
// are kept beside it, in one copy, so that a hand edit with a stray comma is
// not lost for good. A file of blanks holds nothing to keep, and its copy
// would only take the place of one that does. 0, or kSettingsError when the
// copy cannot be written and the file must stay. `key`: the setting to save;
// `dir`: the open settings folder.
int KeepMalformedSettings(int dir, const std::string& path, const std::string& bytes, const std::string& key,
                          std::string* note) {
  const bool blank =
      std::all_of(bytes.begin(), bytes.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  if (blank) {
    Note(note, fmt::format("The settings file {0} is empty; it is replaced by one that holds {1}.", path, key));
    return 0;
  }
  const std::string copy = path + kMalformedSettingsSuffix;
  if (const int failed = WriteFileAtomically(dir, std::string(kVexaSettingsFileName) + kMalformedSettingsSuffix, bytes);
      failed != 0) {
    Note(note, fmt::format("Cannot save {0}: the settings file {1} holds no JSON object, and its bytes cannot be "
                           "kept in {2}: {3}. It is left as it is.",
                           key, path, copy, std::strerror(failed)));
    return kSettingsError;
  }
  Note(note, fmt::format("The settings file {0} holds no JSON object; it is replaced by one that holds {1}, and its "
                         "old bytes are kept in {2}.",
                         path, key, copy));
  return 0;
}

int GetTextOption(const char* key, std::string& value) {
  std::optional<nlohmann::json> stored = GetConfigOption(key);
  if (!stored || !stored->is_string()) {
    return kSettingsError;
  }
  value = stored->get<std::string>();
  return 0;
}

std::string GenerateUuid() {
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

// `name` in the service's folder under the XDG folder `home`. Another user's
// folder could hand the file to that user, or swap it for a link to one of
// ours: the folder is made private first, and nothing is kept anywhere else.
// Empty when it cannot be, with `*failure` naming the folder (as `what`) and
// why.
std::string PrivateFile(const std::string& home, const std::string& name, const char* what, std::string* failure) {
  const OwnFolder folder = ServiceFolder(home);
  if (!folder.Usable()) {
    if (failure != nullptr) {
      *failure = fmt::format("Unable to prepare {0} {1}: {2}", what, ServiceFolderOf(home), WhyNotUsable(folder));
    }
    return {};
  }
  return AddPathComponent(ServiceFolderOf(home), name);
}

// Makes sure that the log file `name` of the open log folder `dir`, at
// `path`, is the user's own regular file with no other name, when it is
// there: anything else in its place (a link, a FIFO, another user's file, a
// file that another name shares) would take the log elsewhere or hand it to
// another user, and is removed, so that the log starts a new file, which
// `*note` says. A folder in its place is left for the log's open to refuse.
// Empty, or why the log cannot be kept there.
std::string ClaimLogFile(int dir, const std::string& name, const std::string& path, std::string* note) {
  struct stat there {};
  if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::string() : fmt::format("Unable to open the log file {0}: {1}", path,
                                                         std::strerror(errno));
  }
  if (S_ISDIR(there.st_mode)) return {};
  if (const std::string kept = KeptInPlace(there); !kept.empty()) {
    return fmt::format("Unable to open the log file {0}: {1}", path, kept);
  }
  std::string foreign = DescribeForeign(there, 0);
  if (foreign.empty() && there.st_nlink > 1) foreign = "a file with another name too";
  if (foreign.empty()) return {};
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    return fmt::format("Unable to open the log file {0}: it is {1}, and it cannot be removed: {2}", path, foreign,
                       std::strerror(errno));
  }
  Note(note, fmt::format("The log file {0} was {1}; it is replaced by a new file of this user's.", path, foreign));
  return {};
}

}  // namespace

bool WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string GetBundleIdentifier() { return kVexaBundleIdentifier; }

std::string GetConfigHome() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string GetStateHome() { return XdgFolder("XDG_STATE_HOME", ".local/state"); }
std::string GetCacheHome() { return XdgFolder("XDG_CACHE_HOME", ".cache"); }

std::string GetPropertyConfigFile() { return AddPathComponent(ConfigFolder(), kVexaSettingsFileName); }

std::string ConfigFolderRefusal() {
  const OwnFolder folder = OpenConfigFolder();
  if (folder.Usable() || folder.Missing()) {
    return {};
  }
  return fmt::format("The configuration folder {0} is not used: {1}", ConfigFolder(), folder.Refusal());
}

std::vector<std::string> ConfigFileRefusals() {
  const OwnFolder folder = OpenConfigFolder();
  if (!folder.Usable()) return {};
  const struct {
    const char* name;
    const char* what;
    const char* then;
  } files[] = {
      {kVexaTestConfigFileName, "test configuration", "Its built-in defaults are used."},
      {kVexaSettingsFileName, "settings file", "The settings are neither read nor saved."},
  };
  std::vector<std::string> refusals;
  for (const auto& file : files) {
    std::string bytes;
    std::string why;
    if (ReadOwnFile(folder.Descriptor(), file.name, &bytes, &why) == FileRead::kRefused) {
      refusals.push_back(fmt::format("The {0} {1} is not used: {2}. {3}", file.what,
                                     AddPathComponent(ConfigFolder(), file.name), why, file.then));
    }
  }
  return refusals;
}

std::vector<std::string> FoldersSharedWithTheConfiguration() {
  const std::optional<OwnFolder::Identity> config = ConfigFolderIdentity();
  if (!config) return {};
  const std::string cache = ServiceFolderOf(GetCacheHome());
  const struct {
    const char* role;
    std::string path;
  } folders[] = {
      {"log folder", ServiceFolderOf(GetStateHome())},
      {"cache folder", cache},
      {"download folder", AddPathComponent(cache, kVexaDownloadDirectory)},
  };
  std::vector<std::string> notes;
  for (const auto& folder : folders) {
    if (OwnFolder::IdentityOf(folder.path) == config) {
      notes.push_back(fmt::format("The {0} {1} is also the configuration folder {2}, which is never narrowed to "
                                  "owner-only: the {0} is used as it is, and only while no other user can write to "
                                  "it.",
                                  folder.role, folder.path, ConfigFolder()));
    }
  }
  return notes;
}

int SaveConfigOption(const std::string& key, const nlohmann::json& value, std::string* note) {
  const OwnFolder folder = OpenConfigFolder(OwnFolder::Making::kMissing);
  if (!folder.Usable()) {
    Note(note, fmt::format("Cannot save {0}: the configuration folder {1} is not used: {2}.", key, ConfigFolder(),
                           WhyNotUsable(folder)));
    return kSettingsError;
  }
  const std::string path = GetPropertyConfigFile();
  nlohmann::json document = nlohmann::json::object();
  std::string old_bytes;
  std::string why;
  switch (ReadOwnFile(folder.Descriptor(), kVexaSettingsFileName, &old_bytes, &why)) {
    case FileRead::kMissing:
      break;
    case FileRead::kRefused:
      // Another user's would stay theirs, with what they put there.
      Note(note, fmt::format("Cannot save {0}: the settings file {1} is not used: {2}. It is left as it is.", key,
                             path, why));
      return kSettingsError;
    case FileRead::kFailed:
      // Its settings are unknown, and a new file would lose them.
      Note(note, fmt::format("Cannot read the settings file {0}: {1}. It is left as it is and {2} is not saved.", path,
                             why, key));
      return kSettingsError;
    case FileRead::kRead:
      document = nlohmann::json::parse(old_bytes, nullptr, /*allow_exceptions=*/false);
      if (!document.is_object()) {
        if (KeepMalformedSettings(folder.Descriptor(), path, old_bytes, key, note) != 0) {
          return kSettingsError;
        }
        document = nlohmann::json::object();
      }
      break;
  }
  document[key] = value;
  std::string text;
  try {
    text = document.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    Note(note, fmt::format("Cannot save {0}: its value is not UTF-8 text, which the settings file needs.", key));
    return kSettingsError;
  }
  if (const int failed = WriteFileAtomically(folder.Descriptor(), kVexaSettingsFileName, text); failed != 0) {
    Note(note, fmt::format("Cannot write the settings file {0}: {1}. It is left as it was and {2} is not saved.", path,
                           std::strerror(failed), key));
    return kSettingsError;
  }
  return 0;
}

std::optional<nlohmann::json> GetConfigOption(const std::string& key) {
  std::optional<nlohmann::json> document = ReadConfigObject(kVexaSettingsFileName);
  if (!document) {
    return std::nullopt;
  }
  auto found = document->find(key);
  if (found == document->end()) {
    return std::nullopt;
  }
  return *found;
}

int SaveAnalyticOption(const std::string& value, std::string* note) {
  return SaveConfigOption(kVexaConfigAnalytics, value, note);
}
int SaveEulaOption(const std::string& value, std::string* note) {
  return SaveConfigOption(kVexaConfigEula, value, note);
}
int SaveRoomName(const std::string& value, std::string* note) { return SaveConfigOption(kVexaConfigName, value, note); }

std::vector<std::string> RemoveInterruptedSettingsWrites(std::vector<std::string>* failures) {
  const fs::path settings(GetPropertyConfigFile());
  const std::string bases[] = {settings.filename().string(),
                               settings.filename().string() + kMalformedSettingsSuffix};
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator entry(settings.parent_path(), ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    const bool temporary = std::any_of(std::begin(bases), std::end(bases),
                                       [&](const auto& base) { return IsTemporaryFileOf(name, base); });
    std::error_code removal;
    if (!temporary || !entry->is_regular_file(removal)) continue;
    if (fs::remove(entry->path(), removal)) {
      removed.push_back(entry->path().string());
    } else if (removal) {
      failures->push_back(fmt::format("Cannot remove {0}, left by a settings save that was interrupted: {1}.",
                                      entry->path().string(), removal.message()));
    }
  }
  if (ec) {
    failures->push_back(fmt::format("Cannot read the configuration folder {0}: {1}. What interrupted settings saves "
                                    "left there is not all cleared.",
                                    settings.parent_path().string(), ec.message()));
  }
  return removed;
}

int GetAnalyticOption(std::string& value) { return GetTextOption(kVexaConfigAnalytics, value); }
int GetEulaOption(std::string& value) { return GetTextOption(kVexaConfigEula, value); }
int GetRoomName(std::string& value) { return GetTextOption(kVexaConfigName, value); }

std::string GetTestConfigFile() { return AddPathComponent(ConfigFolder(), kVexaTestConfigFileName); }

std::string GetTestConfig(const std::string& key) { return FindTestConfig(key).value_or(std::string()); }

std::optional<std::string> FindTestConfig(const std::string& key) {
  if (key.empty()) {
    return std::nullopt;
  }
  std::optional<nlohmann::json> document = ReadConfigObject(kVexaTestConfigFileName);
  if (!document) {
    return std::nullopt;
  }
  auto found = document->find(key);
  if (found == document->end()) {
    return std::nullopt;
  }
  if (found->is_string()) {
    return found->get<std::string>();
  }
  if (found->is_number_integer()) {
    return found->dump();
  }
  if (found->is_number_float()) {
    return fmt::format("{}", found->get<double>());
  }
  return std::nullopt;
}

int GetDefaultLogLevel() {
  int level = -1;
  if (!device::utils::StringToInt(GetTestConfig(kVexaTestConfigLogLevel), &level) || level < 0 || level > 6) {
    return kDefaultLogLevel;
  }
  return level;
}

std::string GetDefaultLogPath(const std::string& name, std::string* failure, std::string* note) {
  const std::string file = name.empty() ? std::string(kVexaLogFileName) : name;
  const std::string folder_path = ServiceFolderOf(GetStateHome());
  const OwnFolder folder = ServiceFolder(GetStateHome());
  std::string why;
  if (!folder.Usable()) {
    why = fmt::format("Unable to prepare the log folder {0}: {1}", folder_path, WhyNotUsable(folder));
  } else {
    why = ClaimLogFile(folder.Descriptor(), file, AddPathComponent(folder_path, file), note);
  }
  if (!why.empty()) {
    if (failure != nullptr) *failure = std::move(why);
    return {};
  }
  return AddPathComponent(folder_path, file);
}

std::string GetSettingsLockFile(std::string* failure) {
  return PrivateFile(GetConfigHome(), kVexaSettingsLockFileName, "the lock file's folder", failure);
}

std::string GetDownloadsLockFile(std::string* failure) {
  return PrivateFile(GetCacheHome(), kVexaDownloadsLockFileName, "the lock file's folder", failure);
}

void GetAppVersion(std::string& version) { version = kServiceVersion; }

std::string GetDownloadFolder() { return AddPathComponent(ServiceFolderOf(GetCacheHome()), kVexaDownloadDirectory); }

bool MakePrivateDownloadFolder(std::string* failure) {
  // The service's folder above the downloads matters as much: its owner could
  // swap the download folder for a link between a download's check and its
  // unpacking.
  const std::string service_path = ServiceFolderOf(GetCacheHome());
  const OwnFolder service = ServiceFolder(GetCacheHome());
  if (!service.Usable()) {
    if (failure != nullptr) *failure = fmt::format("{0}: {1}", service_path, WhyNotUsable(service));
    return false;
  }
  const OwnFolder downloads(service, service_path, kVexaDownloadDirectory, OwnFolder::Links::kRefuse,
                            OwnFolder::Narrowing::kToOwnerOnly, OwnFolder::Making::kMissing, ConfigFolderIdentity());
  if (!downloads.Usable()) {
    if (failure != nullptr) *failure = fmt::format("{0}: {1}", GetDownloadFolder(), WhyNotUsable(downloads));
    return false;
  }
  return true;
}

std::string GetDownloadLocation(std::string* failure) {
  if (!MakePrivateDownloadFolder(failure)) {
    return {};
  }
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  // fmt formats numbers without the locale, so the point is always a point.
  return AddPathComponent(GetDownloadFolder(), fmt::format("{}-{:.6f}", GenerateUuid(), now.count()));
}

bool MakeDirectory(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  return !ec && fs::is_directory(path, ec);
}

bool DeleteDirectory(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  std::error_code ec;
  auto removed = fs::remove_all(path, ec);
  return !ec && removed > 0;
}

std::string AddPathComponent(const std::string& path, const std::string& component) {
  if (component.empty()) {
    return path;
  }
  return path + "/" + component;
}

}  // namespace vexa::service::platform
