#pragma once

// The service's layer over the host: where settings, the test configuration,
// the log and downloads live, and the facts reported about the computer.
//
// Files follow the XDG base directories:
//   $XDG_CONFIG_HOME/VexaTovren/VexaTovrenService.settings.json  user settings
//   $XDG_CONFIG_HOME/VexaTovren/VexaTovrenService.settings.lock  guards the settings' temporary files
//   $XDG_CONFIG_HOME/VexaTovren/VexaTovrenService.test.json      test configuration
//   $XDG_STATE_HOME/VexaTovren/VexaTovrenService.log             log
//   $XDG_CACHE_HOME/VexaTovren/VexaTovrenService.downloads.lock  guards the downloads
//   $XDG_CACHE_HOME/VexaTovren/downloads/                        downloads
//
// No function here logs: the logger itself takes its path and level from here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/computer_info.h"

namespace vexa::service::platform {

inline constexpr char kVexaBundleIdentifier[] = "com.vexatovren.VexaTovrenService";
inline constexpr char kVexaDirectory[] = "VexaTovren";
inline constexpr char kVexaSettingsFileName[] = "VexaTovrenService.settings.json";
inline constexpr char kVexaTestConfigFileName[] = "VexaTovrenService.test.json";
inline constexpr char kVexaLogFileName[] = "VexaTovrenService.log";
// The locks sit beside what they guard, never in it: the download folder is
// emptied, and the settings' temporary files are found by a pattern (the
// settings file's name, a dot and six letters or digits) that no name ending
// in ".lock" matches.
inline constexpr char kVexaSettingsLockFileName[] = "VexaTovrenService.settings.lock";
inline constexpr char kVexaDownloadsLockFileName[] = "VexaTovrenService.downloads.lock";
inline constexpr char kVexaDownloadDirectory[] = "downloads";
// Added to the settings file's name for the copy of one that held no JSON object.
inline constexpr char kMalformedSettingsSuffix[] = ".malformed";

inline constexpr char kVexaConfigAnalytics[] = "Analytics";
inline constexpr char kVexaConfigEula[] = "Eula";
inline constexpr char kVexaConfigName[] = "Name";

inline constexpr char kVexaTestConfigServer[] = "server";
inline constexpr char kVexaTestConfigLogLevel[] = "log_level";

inline constexpr int kDefaultLogLevel = 2;
// "Error reading or saving settings".
inline constexpr int kSettingsError = 60000;

// The service's reverse-domain identifier.
std::string GetBundleIdentifier();

// XDG base folders, each "$XDG_..._HOME" when set to an absolute path (an
// empty or relative value is ignored), else the usual place under the home
// folder: "$HOME", or the user's passwd entry's when HOME is unset or empty.
std::string GetConfigHome();
std::string GetStateHome();
std::string GetCacheHome();

// --- User settings --------------------------------------------------------

// Files read for the configuration and the settings, and the settings saved,
// are used only while the configuration folder is the user's own (a link to
// such a folder counts) and no other user can write to it, nor to a folder on
// the way to it (see TrustedFolder), and while each file is the user's own
// regular file that no other user can write to: another user's would decide
// which update server and signing keys are trusted. Otherwise the test
// configuration reads as absent, so its built-in defaults stand, the
// settings read as absent and each save fails, leaving the file alone.

// Path of the settings file.
std::string GetPropertyConfigFile();
// Why the configuration folder is not used, for the log: empty when it is
// used, or is not there yet.
std::string ConfigFolderRefusal();
// In a configuration folder that is used, why the test configuration and
// the settings file are not, each in a line for the log that says what
// follows; none when both are used or missing.
std::vector<std::string> ConfigFileRefusals();
// For the log, a line for each folder of the service's (the log's, the
// service's cache folder, the download folder) that is also the
// configuration folder: it is then judged as it is, never narrowed.
std::vector<std::string> FoldersSharedWithTheConfiguration();
// Stores one key in the settings file, keeping every other key; makes the
// configuration folder, owner-only, when it is missing. The file is
// replaced atomically and is readable by its owner only. A file that is there
// but cannot be read is never replaced; one that holds no JSON object is, and
// its bytes are kept beside it first (the settings file's name followed by
// kMalformedSettingsSuffix, one copy). 0, or kSettingsError. `*note` (when
// given) gets what the log should say: why the save failed, or that the file
// was replaced.
int SaveConfigOption(const std::string& key, const nlohmann::json& value, std::string* note = nullptr);
// The stored value of one key, or nothing when the file or the key is absent.
std::optional<nlohmann::json> GetConfigOption(const std::string& key);

int SaveAnalyticOption(const std::string& value, std::string* note = nullptr);
int SaveEulaOption(const std::string& value, std::string* note = nullptr);
int SaveRoomName(const std::string& value, std::string* note = nullptr);
// 0 with `value` set when the setting is stored as a text; otherwise
// kSettingsError and `value` untouched.
int GetAnalyticOption(std::string& value);
int GetEulaOption(std::string& value);
int GetRoomName(std::string& value);
// Removes the temporary files that interrupted writes of the settings file,
// or of its copy, left beside it; their paths. `*failures` gets a line for
// each that could not be removed, and one when the folder could not be read
// through, as what is left there is then unknown.
std::vector<std::string> RemoveInterruptedSettingsWrites(std::vector<std::string>* failures);

// --- Test configuration ---------------------------------------------------

std::string GetTestConfigFile();
// The key's value as text (a number as its decimal text); empty when the key,
// the file or a usable value is missing.
std::string GetTestConfig(const std::string& key);
// The same, but nothing (rather than an empty text) when the key, the file or
// a usable value is missing, for settings whose empty value means something.
std::optional<std::string> FindTestConfig(const std::string& key);
// "log_level" of the test configuration when it is 0 to 6, else 2.
int GetDefaultLogLevel();

// --- Log, version, downloads, folders -------------------------------------

// The service's folders are reached only through folders that no other user
// can change (see TrustedFolder); those it makes are owner-only, the missing
// ones above them too, and existing ones of the user's own are narrowed to
// owner-only, except the configuration folder, whatever other role it plays.

// Full path of the log file (`name`, or the default name when empty). Creates
// the log folder, owner only (and each missing folder above it), or narrows an
// existing one of the user's own to owner-only; when it cannot be made, or it
// is a link or not the user's own, the answer is empty and `*failure` (when
// given) names the folder and says why. What stands in the log file's place
// but the user's own regular file is removed, for the log to start anew, and
// `*note` (when given) says so; the answer is empty, with `*failure` saying
// why, when it cannot be.
std::string GetDefaultLogPath(const std::string& name = {}, std::string* failure = nullptr,
                              std::string* note = nullptr);
// Full path of the lock file that guards the settings' temporary files, in
// the settings' folder, and of the one that guards the download folder,
// beside it. Each folder is made and judged as the log's is. The answer is
// empty when a folder cannot be used, with `*failure` (when given) naming it
// and why.
std::string GetSettingsLockFile(std::string* failure = nullptr);
std::string GetDownloadsLockFile(std::string* failure = nullptr);
void GetAppVersion(std::string& version);
// The download folder's path; nothing is created.
std::string GetDownloadFolder();
// Creates the download folder and the service's folder above it owner-only,
// or narrows existing ones of this user to owner-only. False when one cannot
// be made, is a link, is not this user's own folder, or is reached through a
// folder that another user can change: another user could then read or
// replace what is downloaded, or have it land elsewhere; `*failure` (when
// given) then names that folder and says why.
bool MakePrivateDownloadFolder(std::string* failure = nullptr);
// A fresh path in the private download folder; the file is not created.
// Empty when MakePrivateDownloadFolder fails, with `*failure` as it sets it.
std::string GetDownloadLocation(std::string* failure = nullptr);
// Creates the folder and its parents; an existing folder counts as success.
bool MakeDirectory(const std::string& path);
// Removes a file, or a folder with all its content.
bool DeleteDirectory(const std::string& path);
// Writes all of `data` to an open file, going on after interrupted writes.
bool WriteAll(int fd, const char* data, std::size_t length);
// `path` + "/" + `component`, or `path` alone when `component` is empty.
std::string AddPathComponent(const std::string& path, const std::string& component);

// --- Host facts -----------------------------------------------------------
// Every reader takes the root of the file tree it reads ("" is the real one).

int GetComputerInfo(machine::ComputerInfo& info, const std::string& root = {});
std::vector<machine::DisplayInfo> GetDisplayInfos(const std::string& root = {});
std::string GetComputerModelName(const std::string& root = {});

// Memory size in whole GiB, rounded to the nearest, e.g. "16 GB".
std::string FormatInstalledRam(std::uint64_t bytes);
// Refresh rate of the first detailed timing of an EDID block, e.g. "60 Hz" or
// "59.95 Hz"; empty when the block carries none.
std::string EdidRefreshRate(const std::string& edid);

}  // namespace vexa::service::platform
