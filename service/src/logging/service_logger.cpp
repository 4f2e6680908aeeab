/*
 * Keeps one process-wide Logger behind Get, created lazily under instance_mutex_. Its Initialize
 * installs a console logger and a rotating-file spdlog logger at the platform's default level, and
 * routes protobuf's messages into them. Before Initialize, messages at or above that default level
 * go to standard error. mutex_ guards the two logger pointers; LogMessage copies them under the
 * lock and writes outside it, so a concurrent Initialize cannot free a logger that is still being
 * written to.
 */
#include "logging/service_logger.h"

#include <cstdio>

#include <google/protobuf/stubs/logging.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/linux/platform_utils.h"

namespace vexa::service {

std::mutex Logger::instance_mutex_;
std::shared_ptr<Logger> Logger::m_pLogger;

namespace {

constexpr char kLogPattern[] = "%D %H:%M:%S:%e %l - %v";

bool IsWritableLevel(int level) { return level >= kLogTrace && level < kLogOff; }

// Before the log is set up, standard error gets the lines of the default level
// and above.
bool IsFallbackLevel(int level) { return level >= platform::kDefaultLogLevel && level < kLogOff; }

void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
  int ours = kLogInfo;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: ours = kLogInfo; break;
    case google::protobuf::LOGLEVEL_WARNING: ours = kLogWarning; break;
    case google::protobuf::LOGLEVEL_ERROR: ours = kLogError; break;
    // FATAL and any other level become critical.
    default: ours = kLogCritical; break;
  }
  LogMessage(fmt::format("protobuf {}:{} - {}", filename != nullptr ? filename : "?", line, message), ours);
}

}  // namespace

Logger::~Logger() {
  if (file_logger_) {
    file_logger_->flush();
  }
}

std::shared_ptr<Logger> Logger::Get() {
  std::lock_guard lock(instance_mutex_);
  if (!m_pLogger) {
    m_pLogger = std::make_shared<Logger>();
  }
  return m_pLogger;
}

void Logger::Destroy() {
  std::shared_ptr<Logger> gone;
  {
    std::lock_guard lock(instance_mutex_);
    // Swapping under the lock and dropping the reference after it means the destructor's flush
    // runs without instance_mutex_ held. A later Get makes a fresh Logger, which writes to
    // standard error until it is initialized.
    gone.swap(m_pLogger);
  }
  // A thread still writing holds its own reference; the loggers close when it
  // lets go.
}

void Logger::Initialize(const std::string& path, const std::string& name) {
  auto console = std::make_shared<spdlog::logger>(name + "_console__",
                                                  std::make_shared<spdlog::sinks::stdout_sink_mt>());
  // spdlog keeps the current file plus max_files rotated ones.
  auto file = std::make_shared<spdlog::logger>(
      name + "_file__",
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kLogFileMaxSize, kLogFileCount - 1));
  // Both loggers get the same level, and Enabled reads it from the console logger alone.
  const auto level = static_cast<spdlog::level::level_enum>(platform::GetDefaultLogLevel());
  for (const auto& logger : {console, file}) {
    logger->set_pattern(kLogPattern);
    logger->set_level(level);
  }
  {
    std::lock_guard lock(mutex_);
    console_logger_ = std::move(console);
    file_logger_ = std::move(file);
  }
  // Installed last, so protobuf messages that arrive from here on find both loggers set.
  google::protobuf::SetLogHandler(&ProtobufLogHandler);
}

bool Logger::Enabled(int level) const {
  if (!IsWritableLevel(level)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (!console_logger_) {
    return IsFallbackLevel(level);
  }
  return console_logger_->should_log(static_cast<spdlog::level::level_enum>(level));
}

void Logger::LogMessage(int level, const std::string& text) {
  std::shared_ptr<spdlog::logger> console;
  std::shared_ptr<spdlog::logger> file;
  {
    std::lock_guard lock(mutex_);
    console = console_logger_;
    file = file_logger_;
  }
  if (!console || !file) {
    if (IsFallbackLevel(level)) {
      fmt::print(stderr, "{} - {}\n", spdlog::level::to_string_view(static_cast<spdlog::level::level_enum>(level)),
                 text);
    }
    return;
  }
  // kLogOff and out-of-range levels are dropped, though the file is still flushed.
  if (IsWritableLevel(level)) {
    const auto spd_level = static_cast<spdlog::level::level_enum>(level);
    console->log(spd_level, text);
    file->log(spd_level, text);
  }
  // Flushing on every call keeps the file current, at a cost on each message.
  file->flush();
}

// Takes the text before the level, the reverse of the member's order.
void LogMessage(const std::string& text, int level) { Logger::Get()->LogMessage(level, text); }

}  // namespace vexa::service
