#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexa::proxy {

// The proxy's JSON configuration file.
//
// Load reads the file once: an empty or blank file gets an empty object, the
// keys logLevel and logProtoMessages are added when absent, and the object is
// written back (tab-indented, key order and unknown keys kept). Loading never
// fails outward: when the file cannot be read, parsed or written back the cause
// is logged and every getter returns its default. A value of the wrong JSON
// type or out of its range is logged and its default used; the file keeps it.
//
// After Load the manager does not change, so any thread may call the getters.
class ProxyConfigurationManager {
 public:
  static constexpr int kDefaultPort = 9506;
  static constexpr int kDefaultLogLevel = 2;
  static constexpr int kDefaultGluePort = 5835;
  static constexpr int kDefaultBindPort = 6110;
  static constexpr int kDefaultMessageTimeoutMillis = 30000;
  static constexpr int kDefaultMessageRetries = 2;
  static constexpr int kDefaultMaxSimultaneousMessages = 5;
  static constexpr int kDefaultMaxQueuedRequests = 500;
  static constexpr bool kDefaultLogProtoMessages = false;

  // Constructs the manager and runs Initialize.
  static std::shared_ptr<ProxyConfigurationManager> Load(const std::string& path);

  // Throws std::invalid_argument for an empty or blank path.
  explicit ProxyConfigurationManager(std::string config_file_path);

  // Prepares, reads, completes and rewrites the file; never throws.
  void Initialize();

  int GetPort() const;
  // 0 trace ... 6 off.
  int GetLogLevel() const;
  int GetGluePort() const;
  int GetBindPort() const;
  // <= 0: tracked messages never time out.
  int GetMessageTimeoutMillis() const;
  // < 0: tracked messages never time out.
  int GetMessageRetries() const;
  // <= 0: no limit.
  int GetMaxSimultaneousMessages() const;
  // <= 0: no limit.
  int GetMaxQueuedRequests() const;
  bool GetLogProtoMessages() const;
  // Web origins besides localhost whose pages may connect, each compared
  // verbatim with the Origin header (e.g. "https://app.example.com"). Empty
  // unless the key holds an array of texts.
  std::vector<std::string> GetAllowedOrigins() const;

  // The key's value, or the default when the configuration did not load, the
  // key is absent, or its value is not a 32-bit integer (resp. a boolean).
  int GetOrDefault(const std::string& key, int default_value) const;
  bool GetOrDefault(const std::string& key, bool default_value) const;

 private:
  void CreateFileIfEmpty();
  void Populate();
  // GetOrDefault, and the default as well for a value outside [min, max].
  int GetInRangeOrDefault(const std::string& key, int default_value, int min, int max) const;
  // Replaces the file by `contents` in one step, or throws std::system_error
  // with the reason and leaves it as it was.
  void WriteFile(const std::string& contents) const;

  std::string config_file_path_;
  nlohmann::ordered_json config_;
};

}  // namespace vexa::proxy
