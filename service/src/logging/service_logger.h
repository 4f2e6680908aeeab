#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace vexa::service {

// spdlog's level numbers, which the device controller uses as well.
enum LogLevel : int {
  kLogTrace = 0,
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarning = 3,
  kLogError = 4,
  kLogCritical = 5,
  kLogOff = 6,
};

inline constexpr char kVexaLoggerName[] = "__vexatovren_service_logger__";
// Largest log file before it rotates, and how many files exist at most.
inline constexpr std::size_t kLogFileMaxSize = 7340032;
inline constexpr std::size_t kLogFileCount = 5;

// The process-wide logger: every line goes to standard output and to a
// rotating log file. Until Initialize has run (or once the logger has been
// destroyed) lines of level info and above go to standard error instead, so
// logging never fails.
class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process-wide instance, created empty on first use.
  static std::shared_ptr<Logger> Get();
  // Drops the process-wide instance; lines written afterwards go to standard
  // error until the next Initialize.
  static void Destroy();

  // Opens the console and file loggers, named after `name`, writing the file
  // at `path`, at the level of the test configuration. Also routes the
  // protocol-buffer library's diagnostics into this log.
  void Initialize(const std::string& path, const std::string& name);
  // Writes `text` at `level` (0 to 5) to both loggers and flushes the file;
  // any other level only flushes the file.
  void LogMessage(int level, const std::string& text);
  // Whether a line at `level` would be written anywhere.
  bool Enabled(int level) const;

 private:
  static std::mutex instance_mutex_;
  static std::shared_ptr<Logger> m_pLogger;

  mutable std::mutex mutex_;  // guards the two pointers, not the writes
  std::shared_ptr<spdlog::logger> console_logger_;
  std::shared_ptr<spdlog::logger> file_logger_;
};

// The device controller's logging callback: writes through the process-wide
// logger.
void LogMessage(const std::string& text, int level);

// Writes a line built from a format with positional placeholders ("{0}").
template <typename... Args>
void Log(int level, fmt::format_string<Args...> format, Args&&... args) {
  auto logger = Logger::Get();
  if (logger->Enabled(level)) {
    logger->LogMessage(level, fmt::format(format, std::forward<Args>(args)...));
  }
}

}  // namespace vexa::service
