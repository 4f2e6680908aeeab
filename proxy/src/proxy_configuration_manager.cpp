#include "proxy_configuration_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "file_io_exception.h"
#include "logger.h"
#include "util.h"

namespace vexa::proxy {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;
constexpr int kMinLogLevel = 0;
constexpr int kMaxLogLevel = 6;

// The member under the key, or nullptr when there is none; the library's find
// also comes back empty when the configuration is no object at all.
const Json* FindMember(const Json& config, const std::string& key) {
  const auto entry = config.find(key);
  return entry == config.end() ? nullptr : &*entry;
}

// Strict JSON: no comments, no trailing commas, and, unlike the library's
// default of keeping the last one silently, no key twice in one object.
Json ParseStrict(const std::string& text) {
  std::vector<std::set<std::string>> open_objects;
  const Json::parser_callback_t refuse_duplicate_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw std::invalid_argument("duplicate key \"" + parsed.get<std::string>() + "\" in an object");
        }
        break;
      default:
        break;
    }
    return true;
  };
  return Json::parse(text, refuse_duplicate_keys, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

// Writes all of `contents`; false on the first failed write.
bool WriteAll(int fd, const std::string& contents) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Puts `contents` in place of the file at `path` in one step: they are written
// to a new file beside it, which is then renamed over it, so that a full disk
// or a crash half-way leaves the user's file whole instead of cut short. The
// new file takes the old one's mode and owner; a symbolic link is followed.
// 0, or the error of the step that failed; the file is then as it was.
int ReplaceFile(const std::string& path, const std::string& contents, const struct stat& original) {
  std::error_code error;
  const std::string target = std::filesystem::canonical(path, error).string();
  if (error) {
    return error.value();
  }
  std::string temporary = target + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    return errno;
  }
  // Changing the owner needs rights the proxy normally lacks; the mode is what matters.
  static_cast<void>(::fchown(fd, original.st_uid, original.st_gid));
  int failed = 0;
  if (::fchmod(fd, original.st_mode & 07777) != 0 || !WriteAll(fd, contents) || ::fsync(fd) != 0) {
    failed = errno;
  }
  if (::close(fd) != 0 && failed == 0) {
    failed = errno;
  }
  if (failed == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
    failed = errno;
  }
  if (failed != 0) {
    ::unlink(temporary.c_str());
  }
  return failed;
}

}  // namespace

std::shared_ptr<ProxyConfigurationManager> ProxyConfigurationManager::Load(const std::string& path) {
  auto manager = std::make_shared<ProxyConfigurationManager>(path);
  manager->Initialize();
  return manager;
}

ProxyConfigurationManager::ProxyConfigurationManager(std::string config_file_path)
    : config_file_path_(std::move(config_file_path)) {
  if (util::IsStringEmptyOrWhitespace(config_file_path_)) {
    throw std::invalid_argument("Configuration file path cannot be empty.");
  }
}

void ProxyConfigurationManager::Initialize() {
  auto& log = Logger::GetInstance();
  try {
    CreateFileIfEmpty();
    config_ = ParseStrict(util::ReadFile(config_file_path_));
    Populate();
    return;
  } catch (const FileIoException& e) {
    log.Error(
        "Unable to read the configuration file to determine if it's empty = {0}. Will use default values for "
        "all configuration options. Exception message = {1}.",
        config_file_path_, e.what());
  } catch (const std::system_error& e) {
    // Only the write-back raises it.
    log.Error(
        "Unable to write the configuration file = {0} back. It is left as it was. Will use default values for all "
        "configuration options. Exception message = {1}.",
        config_file_path_, e.what());
  } catch (const std::runtime_error& e) {
    log.Error(
        "Unable to read the configuration file = {0}. Will use default values for all configuration options. "
        "Exception message = {1}.",
        config_file_path_, e.what());
  } catch (const std::exception& e) {
    log.Error(
        "Unable to parse the contents of the configuration file = {0}. Ensure that the JSON file is not "
        "malformed. Exception message = {1}.",
        config_file_path_, e.what());
  }
  config_ = nullptr;
}

void ProxyConfigurationManager::CreateFileIfEmpty() {
  if (!util::IsFileEmptyOrWhitespace(config_file_path_)) {
    return;
  }
  std::ofstream file(config_file_path_, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    throw std::runtime_error("Unable to create new configuration file at " + config_file_path_);
  }
  file << "{\n}\n";
}

void ProxyConfigurationManager::Populate() {
  // A top level other than an object (null included) cannot be completed.
  if (!config_.is_object()) {
    throw std::runtime_error("The configuration is not a JSON object.");
  }
  if (!config_.contains("logLevel")) {
    config_["logLevel"] = kDefaultLogLevel;
  }
  if (!config_.contains("logProtoMessages")) {
    config_["logProtoMessages"] = kDefaultLogProtoMessages;
  }
  WriteFile(config_.dump(1, '\t') + "\n");
}

void ProxyConfigurationManager::WriteFile(const std::string& contents) const {
  const std::string failure = "Unable to write the configuration file at " + config_file_path_;
  // A file we may not write stays as it is, whatever its folder allows.
  const int probe = ::open(config_file_path_.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat original {};
  if (probe < 0 || ::fstat(probe, &original) != 0) {
    const int error = errno;
    if (probe >= 0) {
      ::close(probe);
    }
    throw std::system_error(error, std::generic_category(), failure);
  }
  ::close(probe);
  // There is no writing over the file's own bytes instead: that could leave
  // it cut short, and the user would lose every setting in it.
  if (const int error = ReplaceFile(config_file_path_, contents, original); error != 0) {
    throw std::system_error(error, std::generic_category(), failure);
  }
}

int ProxyConfigurationManager::GetOrDefault(const std::string& key, int default_value) const {
  const Json* entry = FindMember(config_, key);
  if (entry == nullptr) {
    return default_value;
  }
  if (entry->is_number_integer()) {
    // Unsigned JSON integers are compared as unsigned, signed ones as signed.
    if (entry->is_number_unsigned()) {
      const auto value = entry->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return static_cast<int>(value);
      }
    } else {
      const auto value = entry->get<std::int64_t>();
      if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
        return static_cast<int>(value);
      }
    }
  }
  Logger::GetInstance().Warn(
      "[ProxyConfigurationManager::GetOrDefault] The value {1} of {0} is not a 32-bit integer. Using the default "
      "value {2}.",
      key, entry->dump(), default_value);
  return default_value;
}

bool ProxyConfigurationManager::GetOrDefault(const std::string& key, bool default_value) const {
  const Json* entry = FindMember(config_, key);
  if (entry == nullptr) {
    return default_value;
  }
  if (entry->is_boolean()) {
    return entry->get<bool>();
  }
  Logger::GetInstance().Warn(
      "[ProxyConfigurationManager::GetOrDefault] The value {1} of {0} is not a boolean. Using the default value "
      "{2}.",
      key, entry->dump(), default_value);
  return default_value;
}

int ProxyConfigurationManager::GetInRangeOrDefault(const std::string& key, int default_value, int min,
                                                   int max) const {
  const int value = GetOrDefault(key, default_value);
  if (value >= min && value <= max) {
    return value;
  }
  Logger::GetInstance().Warn(
      "[ProxyConfigurationManager::GetInRangeOrDefault] The value {1} of {0} is outside {2} to {3}. Using the default "
      "value {4}.",
      key, value, min, max, default_value);
  return default_value;
}

int ProxyConfigurationManager::GetPort() const {
  return GetInRangeOrDefault("port", kDefaultPort, kMinPort, kMaxPort);
}

int ProxyConfigurationManager::GetLogLevel() const {
  return GetInRangeOrDefault("logLevel", kDefaultLogLevel, kMinLogLevel, kMaxLogLevel);
}

int ProxyConfigurationManager::GetGluePort() const {
  return GetInRangeOrDefault("gluePort", kDefaultGluePort, kMinPort, kMaxPort);
}

int ProxyConfigurationManager::GetBindPort() const {
  return GetInRangeOrDefault("bindPort", kDefaultBindPort, kMinPort, kMaxPort);
}

int ProxyConfigurationManager::GetMessageTimeoutMillis() const {
  return GetOrDefault("messageTimeoutMillis", kDefaultMessageTimeoutMillis);
}

int ProxyConfigurationManager::GetMessageRetries() const {
  return GetOrDefault("messageRetries", kDefaultMessageRetries);
}

int ProxyConfigurationManager::GetMaxSimultaneousMessages() const {
  return GetOrDefault("maxSimultaneousMessages", kDefaultMaxSimultaneousMessages);
}

int ProxyConfigurationManager::GetMaxQueuedRequests() const {
  return GetOrDefault("maxQueuedRequests", kDefaultMaxQueuedRequests);
}

bool ProxyConfigurationManager::GetLogProtoMessages() const {
  return GetOrDefault("logProtoMessages", kDefaultLogProtoMessages);
}

std::vector<std::string> ProxyConfigurationManager::GetAllowedOrigins() const {
  const Json* entry = FindMember(config_, "allowedOrigins");
  if (entry == nullptr) {
    return {};
  }
  if (entry->is_array() &&
      std::all_of(entry->begin(), entry->end(), [](const auto& origin) { return origin.is_string(); })) {
    return entry->get<std::vector<std::string>>();
  }
  Logger::GetInstance().Warn(
      "[ProxyConfigurationManager::GetAllowedOrigins] The value {1} of {0} is not an array of texts. Using no "
      "allowed origins.",
      "allowedOrigins", entry->dump());
  return {};
}

}  // namespace vexa::proxy
