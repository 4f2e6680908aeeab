// VexaTovrenServer: the proxy between local WebSocket clients and the device service.

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "app_delegate.h"
#include "app_paths.h"
#include "logger.h"
#include "main_loop.h"
#include "message_queue_exception.h"
#include "open_file_limit.h"
#include "proc_service_probe.h"
#include "signal_watcher.h"

namespace {

using namespace vexa::proxy;
using namespace vexa::proxy::platform;
using vexa::shell::SignalWatcher;

int Fatal(const std::string& message) {
  Logger::GetInstance().Critical("{0}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Runs one step of the delegate; returns 0, or the exit status of the fatal
// error it raised. A queue failure is told apart by `queue_failure`.
int RunStep(const std::function<void()>& step, const std::string& queue_failure) {
  try {
    step();
  } catch (const MessageQueueException& error) {
    return Fatal(queue_failure + error.what());
  } catch (const std::exception& error) {
    return Fatal(error.what());
  }
  return 0;
}

// Where the kill sequence looks for the device service: /proc, unless
// VEXA_TEST_PROC_ROOT names a folder of links into it. The end-to-end tests
// link only the service they started, so that one that another test run
// started does not count.
std::string ProcessFolder() {
  const char* folder = std::getenv("VEXA_TEST_PROC_ROOT");
  return folder != nullptr && folder[0] == '/' ? folder : "/proc";
}

// A client's message may take 16 MiB, and passes through a few buffers of
// that size. The C library's allocator raises the size from which it maps a
// block on its own to the largest such block freed so far, so after the first
// large message the later ones are cut from its heaps, which shrink only from
// their top: the proxy would keep the peak of its largest messages for good.
// A fixed threshold keeps every large block mapped on its own, so that it
// goes back to the system once freed.
void GiveLargeBlocksBack() {
  constexpr int kMappedBlockBytes = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

void LogOpenFileLimit(const OpenFileLimit& limit) {
  auto& log = Logger::GetInstance();
  if (limit.error != 0 && limit.hard == 0) {
    log.Warn("[main] Unable to read the limit of open files: {0}.", std::strerror(limit.error));
    return;
  }
  if (limit.error != 0) {
    log.Warn("[main] Unable to raise the limit of open files to {0}: {1}.", limit.hard, std::strerror(limit.error));
  }
  log.Info("[main] Running with a limit of {0} open files.", limit.soft);
}

// Launches, runs the main loop until a signal or the kill sequence ends it,
// and stops the hub. Returns the exit status.
int RunApplication(AppDelegate& delegate, MainLoop& main_loop) {
  const int launched = RunStep([&delegate] { delegate.ApplicationDidFinishLaunching(); },
                               "Fatal error: Unable to start queue server. ");
  if (launched != 0) {
    return launched;
  }
  main_loop.Run();
  return RunStep([&delegate] { delegate.ApplicationWillTerminate(); }, "Fatal error: Unable to stop Queue server. ");
}

}  // namespace

int main() {
  GiveLargeBlocksBack();
  const OpenFileLimit open_file_limit = RaiseOpenFileLimit();
  // A client that vanishes mid-write must not end the proxy.
  std::signal(SIGPIPE, SIG_IGN);
  SignalWatcher::BlockTerminationSignals();

  std::string log_folder;
  std::string config_file_path;
  try {
    log_folder = CreateLogDirectory();
    config_file_path = CreateConfigFile(kConfigFileName);
  } catch (const StartupFileException& error) {
    std::fprintf(stderr, "%s: %s\n", error.Name().c_str(), error.what());
    return 1;
  }
  const std::string log_file_path = log_folder + "/" + kLogFileName;
  try {
    Logger::GetInstance().Initialize(Logger::LogLevel::kTrace, kLogFileName, log_file_path);
  } catch (const spdlog::spdlog_ex& error) {
    std::fprintf(stderr, "Fatal error: Unable to open the log file. %s\n", error.what());
    return 1;
  }
  // Written before the configured level applies, so every log has it.
  Logger::GetInstance().Critical("===== Vantrel Tovren Server v.{0} =====", VEXA_VERSION);
  LogOpenFileLimit(open_file_limit);

  MainLoop main_loop;
  const ProcServiceProbe probe(ProcessFolder());
  AppDelegate delegate(config_file_path, main_loop, probe);
  const SignalWatcher signal_watcher(main_loop, [](int signal) {
    Logger::GetInstance().Info("[main] Received signal {0}. Terminating.", signal);
  });
  return RunApplication(delegate, main_loop);
}
