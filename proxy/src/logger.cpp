/*
 * Sets up the process-wide logger once. It sends each line to standard output and, when a path is
 * given, to a size-rotated file. Until then logger_ is null, so Log and the level setters do
 * nothing.
 */
#include "logger.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <vector>

namespace vexa::proxy {

namespace {

constexpr std::size_t kMaxFileSize = 7 * 1024 * 1024;
constexpr std::size_t kMaxFiles = 5;
constexpr const char* kPattern = "%D %H:%M:%S.%e %l - %v";

spdlog::level::level_enum ToSpdlog(Logger::LogLevel level) {
  // The cast relies on LogLevel's numbers matching spdlog's level_enum one for one.
  return static_cast<spdlog::level::level_enum>(level);
}

}  // namespace

Logger& Logger::GetInstance() {
  static Logger instance;
  return instance;
}

void Logger::Initialize(LogLevel level, const std::string& name, const std::string& path) {
  // call_once makes every later call a no-op, even with other arguments.
  std::call_once(once_, [&] { Setup(level, name, path); });
}

void Logger::Setup(LogLevel level, const std::string& name, const std::string& path) {
  // Errors inside spdlog go straight to stderr, since the logger cannot report its own failures.
  spdlog::set_error_handler([](const std::string& message) {
    std::fprintf(stderr, "SPDLOG ERROR = %s\n", message.c_str());
    std::fflush(stderr);
  });

  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (!path.empty()) {
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kMaxFileSize, kMaxFiles));
  }
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
  logger->set_level(ToSpdlog(level));
  // At setup the flush level equals the level, so every line that is written is flushed at once.
  logger->flush_on(ToSpdlog(level));
  logger_ = std::move(logger);
}

void Logger::SetLevel(LogLevel level) {
  if (logger_) {
    logger_->set_level(ToSpdlog(level));
  }
}

void Logger::SetFlushLevel(LogLevel level) {
  if (logger_) {
    logger_->flush_on(ToSpdlog(level));
  }
}

}  // namespace vexa::proxy
