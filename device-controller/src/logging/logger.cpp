/*
 * Keeps the installed log function in a function-local static, built on first use. Write loads it
 * once per line, and falls back to standard output when it is null.
 */
#include "logging/logger.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace device::utils {
namespace {

std::atomic<std::shared_ptr<const Logger::Callback>>& InstalledCallback() {
  static std::atomic<std::shared_ptr<const Logger::Callback>> callback;
  return callback;
}

}  // namespace

void Logger::SetCallback(Callback callback) {
  if (callback) {
    InstalledCallback().store(std::make_shared<const Callback>(std::move(callback)));
  }
}

void Logger::Reset() { InstalledCallback().store(nullptr); }

void Logger::Write(const std::string& text, int level) {
  if (std::shared_ptr<const Callback> callback = InstalledCallback().load()) {
    (*callback)(text, level);
    return;
  }
  // One write per line, so that lines of concurrent threads do not interleave.
  const std::string line = text + '\n';
  // On this path the level is not written.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace device::utils
