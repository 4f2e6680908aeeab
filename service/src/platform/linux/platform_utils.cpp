#include "platform/linux/platform_utils.h"

#include <fcntl.h>
#include <pwd.h>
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
#include "service_version.h"

namespace vexa::service::platform {
namespace fs = std::filesystem;

namespace {

// mkstemp's pattern for the temporary file of an atomic write.
constexpr char kTemporarySuffix[] = ".XXXXXX";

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

// Creates `path` and its parents; the last folder gets `mode`, and an existing
// one of ours is narrowed to it, since it holds the user's private files.
// When that cannot be done, `*why` (when given) tells the reason.
bool MakePrivateDirectory(const std::string& path, mode_t mode, std::string* why = nullptr) {
  auto fail = [why](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (mkdir(path.c_str(), mode) == 0) {
    return true;
  }
  if (errno != EEXIST) {
    return fail(std::strerror(errno));
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    return fail(std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail("it is not a folder");
  }
  if (info.st_uid != geteuid()) {
    return fail("it belongs to another user");
  }
  if ((info.st_mode & 07777) != mode && chmod(path.c_str(), mode) != 0) {
    return fail(std::string("it cannot be made private: ") + std::strerror(errno));
  }
  return true;
}

enum class FileRead { kRead, kMissing, kFailed };

// Reads the whole file at `path` into `*bytes`. A file that is not there is
// kMissing; one that is there but cannot be opened or read is kFailed, with
// `*error` set.
FileRead ReadWholeFile(const std::string& path, std::string* bytes, int* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
  }
  bytes->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : 0;
      ::close(fd);
      return n < 0 ? FileRead::kFailed : FileRead::kRead;
    }
    bytes->append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> ReadJsonObject(const std::string& path) {
  std::string bytes;
  int error = 0;
  if (ReadWholeFile(path, &bytes, &error) != FileRead::kRead) {
    return std::nullopt;
  }
  nlohmann::json document = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  return document;
}

// Writes `data` to a temporary file beside `path` (mode 0600), flushes it to
// disk and renames it over `path`, so a reader sees the old or the new file,
// never a part of one. 0, or the error of the step that failed.
int WriteFileAtomically(const std::string& path, const std::string& data) {
  std::string temp = path + kTemporarySuffix;
  int fd = mkstemp(temp.data());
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
  if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  int dir = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return 0;
}

// Whether `name` is what mkstemp made of `base` + kTemporarySuffix.
bool IsTemporaryFileOf(const std::string& name, const std::string& base) {
  constexpr std::size_t kRandomLength = sizeof kTemporarySuffix - 2;  // without "." and the zero
  if (name.size() != base.size() + 1 + kRandomLength || !name.starts_with(base + ".")) {
    return false;
  }
  return std::all_of(name.end() - kRandomLength, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void Note(std::string* note, std::string text) {
  if (note != nullptr) *note = std::move(text);
}

// Before a settings file that holds no JSON object is replaced, its bytes
// are kept beside it, in one copy, so that a hand edit with a stray comma is
// not lost for good. A file of blanks holds nothing to keep, and its copy
// would only take the place of one that does. 0, or kSettingsError when the
// copy cannot be written and the file must stay. `key`: the setting to save.
int KeepMalformedSettings(const std::string& path, const std::string& bytes, const std::string& key,
                          std::string* note) {
  const bool blank =
      std::all_of(bytes.begin(), bytes.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  if (blank) {
    Note(note, fmt::format("The settings file {0} is empty; it is replaced by one that holds {1}.", path, key));
    return 0;
  }
  const std::string copy = path + kMalformedSettingsSuffix;
  if (const int failed = WriteFileAtomically(copy, bytes); failed != 0) {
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
  const std::string folder = AddPathComponent(home, kVexaDirectory);
  if (std::string why; !MakePrivateDirectory(folder, 0700, &why)) {
    if (failure != nullptr) *failure = fmt::format("Unable to prepare {0} {1}: {2}", what, folder, why);
    return {};
  }
  return AddPathComponent(folder, name);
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

std::string GetPropertyConfigFile() {
  std::string folder = AddPathComponent(GetConfigHome(), kVexaDirectory);
  MakePrivateDirectory(folder, 0700);
  return AddPathComponent(folder, kVexaSettingsFileName);
}

int SaveConfigOption(const std::string& key, const nlohmann::json& value, std::string* note) {
  const std::string path = GetPropertyConfigFile();
  nlohmann::json document = nlohmann::json::object();
  std::string old_bytes;
  int error = 0;
  switch (ReadWholeFile(path, &old_bytes, &error)) {
    case FileRead::kMissing:
      break;
    case FileRead::kFailed:
      // Its settings are unknown, and a new file would lose them.
      Note(note, fmt::format("Cannot read the settings file {0}: {1}. It is left as it is and {2} is not saved.", path,
                             std::strerror(error), key));
      return kSettingsError;
    case FileRead::kRead:
      document = nlohmann::json::parse(old_bytes, nullptr, /*allow_exceptions=*/false);
      if (!document.is_object()) {
        if (KeepMalformedSettings(path, old_bytes, key, note) != 0) {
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
  if (const int failed = WriteFileAtomically(path, text); failed != 0) {
    Note(note, fmt::format("Cannot write the settings file {0}: {1}. It is left as it was and {2} is not saved.", path,
                           std::strerror(failed), key));
    return kSettingsError;
  }
  return 0;
}

std::optional<nlohmann::json> GetConfigOption(const std::string& key) {
  std::optional<nlohmann::json> document = ReadJsonObject(GetPropertyConfigFile());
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

std::vector<std::string> RemoveInterruptedSettingsWrites() {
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
    if (temporary && entry->is_regular_file(removal) && fs::remove(entry->path(), removal)) {
      removed.push_back(entry->path().string());
    }
  }
  return removed;
}

int GetAnalyticOption(std::string& value) { return GetTextOption(kVexaConfigAnalytics, value); }
int GetEulaOption(std::string& value) { return GetTextOption(kVexaConfigEula, value); }
int GetRoomName(std::string& value) { return GetTextOption(kVexaConfigName, value); }

std::string GetTestConfigFile() {
  return AddPathComponent(AddPathComponent(GetConfigHome(), kVexaDirectory), kVexaTestConfigFileName);
}

std::string GetTestConfig(const std::string& key) { return FindTestConfig(key).value_or(std::string()); }

std::optional<std::string> FindTestConfig(const std::string& key) {
  if (key.empty()) {
    return std::nullopt;
  }
  std::optional<nlohmann::json> document = ReadJsonObject(GetTestConfigFile());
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

std::string GetDefaultLogPath(const std::string& name, std::string* failure) {
  return PrivateFile(GetStateHome(), name.empty() ? std::string(kVexaLogFileName) : name, "the log folder", failure);
}

std::string GetSettingsLockFile(std::string* failure) {
  return PrivateFile(GetConfigHome(), kVexaSettingsLockFileName, "the lock file's folder", failure);
}

std::string GetDownloadsLockFile(std::string* failure) {
  return PrivateFile(GetCacheHome(), kVexaDownloadsLockFileName, "the lock file's folder", failure);
}

void GetAppVersion(std::string& version) { version = kServiceVersion; }

std::string GetDownloadFolder() {
  return AddPathComponent(AddPathComponent(GetCacheHome(), kVexaDirectory), kVexaDownloadDirectory);
}

bool MakePrivateDownloadFolder() { return MakePrivateDirectory(GetDownloadFolder(), 0700); }

std::string GetDownloadLocation() {
  if (!MakePrivateDownloadFolder()) {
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
