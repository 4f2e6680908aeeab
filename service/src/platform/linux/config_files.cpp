/*
 * Reads and writes the JSON files of the configuration folder. ReadOwnFile is the one reader of
 * raw bytes. ReadConfigObject turns those bytes into a JSON object for the lookups of settings and
 * test configuration. SaveConfigOption reads the whole settings file, changes one key and writes
 * the whole file back through WriteFileAtomically. Each call opens the folder and reads the file
 * again, so no state is kept between calls.
 */
#include "platform/linux/config_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/utils.h"
#include "platform/linux/own_file.h"
#include "platform/linux/service_folders.h"
#include "platform/linux/settings_saves.h"

namespace vexa::service::platform {

namespace {

// kMissing is kept apart from kFailed because a save may start a new document only when the file
// is absent, never when it exists but could not be read.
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
  // A non-empty `foreign` means the file was there but refused; only otherwise does errno tell the
  // reason.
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
    // A read cut short by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of file, which gives kRead. The descriptor is closed on both paths. On
    // kFailed, `*bytes` may hold part of the file, but callers here use it only on kRead.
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
  // Parsing without exceptions turns malformed text into a discarded value, which is not an
  // object. A top-level array or number is refused the same way.
  nlohmann::json document = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  return document;
}

// A stored number, bool or null counts as an error, just as an absent key does, and `value` is
// left as it was.
int GetTextOption(const char* key, std::string& value) {
  std::optional<nlohmann::json> stored = GetConfigOption(key);
  if (!stored || !stored->is_string()) {
    return kSettingsError;
  }
  value = stored->get<std::string>();
  return 0;
}

}  // namespace

std::string GetPropertyConfigFile() { return AddPathComponent(ConfigFolder(), kVexaSettingsFileName); }

std::string ConfigFolderRefusal() {
  const OwnFolder folder = OpenConfigFolder();
  // A folder that is not there yet is no refusal: the first save makes it.
  if (folder.Usable() || folder.Missing()) {
    return {};
  }
  return fmt::format("The configuration folder {0} is not used: {1}", ConfigFolder(), folder.Refusal());
}

std::vector<std::string> ConfigFileRefusals() {
  const OwnFolder folder = OpenConfigFolder();
  // An unusable folder adds no file lines; ConfigFolderRefusal covers that case.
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
    // Only a refused file is reported here; a missing or unreadable one adds no line.
    if (ReadOwnFile(folder.Descriptor(), file.name, &bytes, &why) == FileRead::kRefused) {
      refusals.push_back(fmt::format("The {0} {1} is not used: {2}. {3}", file.what,
                                     AddPathComponent(ConfigFolder(), file.name), why, file.then));
    }
  }
  return refusals;
}

int SaveConfigOption(const std::string& key, const nlohmann::json& value, std::string* note) {
  const OwnFolder folder = OpenConfigFolder(OwnFolder::Making::kMissing);
  if (!folder.Usable()) {
    Note(note, fmt::format("Cannot save {0}: the configuration folder {1} is not used: {2}.", key, ConfigFolder(),
                           WhyNotUsable(folder)));
    return kSettingsError;
  }
  const std::string path = GetPropertyConfigFile();
  // Starting from an empty object means a missing file yields a document with just this key.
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
        // Malformed bytes are copied aside before being overwritten. If that copy fails, nothing
        // is saved.
        if (KeepMalformedSettings(folder.Descriptor(), path, old_bytes, key, note) != 0) {
          return kSettingsError;
        }
        document = nlohmann::json::object();
      }
      break;
  }
  // Replaces this key's value if it exists; every other key stays as read.
  document[key] = value;
  std::string text;
  try {
    // dump throws when a string holds bytes that are not UTF-8. For example, {"Name":"Den"}
    // becomes two-space indented text ending in a newline.
    text = document.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    Note(note, fmt::format("Cannot save {0}: its value is not UTF-8 text, which the settings file needs.", key));
    return kSettingsError;
  }
  // The non-zero result is an errno value, which strerror turns into text for the note.
  if (const int failed = WriteFileAtomically(folder.Descriptor(), kVexaSettingsFileName, text); failed != 0) {
    Note(note, fmt::format("Cannot write the settings file {0}: {1}. It is left as it was and {2} is not saved.", path,
                           std::strerror(failed), key));
    return kSettingsError;
  }
  return 0;
}

std::optional<nlohmann::json> GetConfigOption(const std::string& key) {
  // Each lookup reads the file again, so a change made by another process shows at once.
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

int GetAnalyticOption(std::string& value) { return GetTextOption(kVexaConfigAnalytics, value); }
int GetEulaOption(std::string& value) { return GetTextOption(kVexaConfigEula, value); }
int GetRoomName(std::string& value) { return GetTextOption(kVexaConfigName, value); }

std::string GetSettingsLockFile(std::string* failure) {
  return PrivateFile(GetConfigHome(), kVexaSettingsLockFileName, "the lock file's folder", failure);
}

std::string GetTestConfigFile() { return AddPathComponent(ConfigFolder(), kVexaTestConfigFileName); }

std::string GetTestConfig(const std::string& key) { return FindTestConfig(key).value_or(std::string()); }

std::optional<std::string> FindTestConfig(const std::string& key) {
  // An empty key returns nothing without opening the file.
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
  // An integer keeps its JSON text (3 gives "3"). A float uses fmt's shortest form (2.5 gives
  // "2.5"). Bools, null, arrays and objects give nothing.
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
  // Anything that does not convert, or falls outside 0 to 6, gives kDefaultLogLevel. For example,
  // a log_level of 7 gives 2, and "4" gives 4.
  if (!device::utils::StringToInt(GetTestConfig(kVexaTestConfigLogLevel), &level) || level < 0 || level > 6) {
    return kDefaultLogLevel;
  }
  return level;
}

}  // namespace vexa::service::platform
