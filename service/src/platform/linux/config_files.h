#pragma once

// The files of the configuration folder: the user's settings, which the
// service saves, and the test configuration, which it only reads.
//
// Files read for the configuration and the settings, and the settings saved,
// are used only while the configuration folder is the user's own (a link to
// such a folder counts) and no other user can write to it, nor to a folder on
// the way to it (see TrustedFolder), and while each file is the user's own
// regular file that no other user can write to: another user's would decide
// which update server and signing keys are trusted. Otherwise the test
// configuration reads as absent, so its built-in defaults stand, the
// settings read as absent and each save fails, leaving the file alone.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::service::platform {

inline constexpr char kVexaSettingsFileName[] = "VexaTovrenService.settings.json";
inline constexpr char kVexaTestConfigFileName[] = "VexaTovrenService.test.json";
// The lock sits beside the settings file, where the settings' temporary files
// are found by a pattern (the settings file's name, a dot and six letters or
// digits) that no name ending in ".lock" matches.
inline constexpr char kVexaSettingsLockFileName[] = "VexaTovrenService.settings.lock";

inline constexpr char kVexaConfigAnalytics[] = "Analytics";
inline constexpr char kVexaConfigEula[] = "Eula";
inline constexpr char kVexaConfigName[] = "Name";

inline constexpr char kVexaTestConfigServer[] = "server";
inline constexpr char kVexaTestConfigLogLevel[] = "log_level";

inline constexpr int kDefaultLogLevel = 2;
// "Error reading or saving settings".
inline constexpr int kSettingsError = 60000;

// --- User settings --------------------------------------------------------

// Path of the settings file.
std::string GetPropertyConfigFile();
// Why the configuration folder is not used, for the log: empty when it is
// used, or is not there yet.
std::string ConfigFolderRefusal();
// In a configuration folder that is used, why the test configuration and
// the settings file are not, each in a line for the log that says what
// follows; none when both are used or missing.
std::vector<std::string> ConfigFileRefusals();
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

// Full path of the lock file that guards the settings' temporary files, in
// the settings' folder. The folder is made and judged as the log's is. The
// answer is empty when it cannot be used, with `*failure` (when given) naming
// it and why.
std::string GetSettingsLockFile(std::string* failure = nullptr);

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

}  // namespace vexa::service::platform
