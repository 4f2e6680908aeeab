#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vexa::proxy {

// The proxy's process-wide log: standard output and a rotating file
// (7 MiB, 5 older files), pattern "%D %H:%M:%S.%e %l - %v" in local time.
//
// Call Initialize once, before the proxy starts any thread; until then every
// line is dropped. Texts use positional placeholders, as in
//   Logger::GetInstance().Warn("[Notarel::HandleAckMessage] Received an ack ({0}).", guid);
class Logger {
 public:
  // The logging library's level numbers.
  enum class LogLevel : int {
    kTrace = 0,
    kDebug = 1,
    kInfo = 2,
    kWarn = 3,
    kError = 4,
    kCritical = 5,
    kOff = 6,
  };

  static Logger& GetInstance();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Sets the logger up with the level as both level and flush level; an empty
  // path means no file. Only the first call has an effect.
  void Initialize(LogLevel level, const std::string& name, const std::string& path);

  void SetLevel(LogLevel level);
  void SetFlushLevel(LogLevel level);

  template <typename... Args>
  void Log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (logger_) {
      logger_->log(static_cast<spdlog::level::level_enum>(level), format, std::forward<Args>(args)...);
    }
  }

  template <typename... Args>
  void Trace(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kTrace, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kDebug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kInfo, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kWarn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kError, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Critical(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kCritical, format, std::forward<Args>(args)...);
  }

 private:
  Logger() = default;

  void Setup(LogLevel level, const std::string& name, const std::string& path);

  std::shared_ptr<spdlog::logger> logger_;
  std::once_flag once_;
};

}  // namespace vexa::proxy
