#pragma once

#include <string>

#include "service_process_probe.h"

namespace vexa::proxy::platform {

// Looks for the device service among the processes in /proc: a live process
// (not a zombie, not this one) whose executable is named kServiceExecutable,
// letter case aside. The executable's name comes from /proc/PID/exe, or, where
// that cannot be read (another user's process), from argv[0] of
// /proc/PID/cmdline; never from /proc/PID/comm, which the kernel cuts to 15
// characters.
class ProcServiceProbe final : public ServiceProcessProbe {
 public:
  static constexpr const char* kServiceExecutable = "VexaTovrenService";

  explicit ProcServiceProbe(std::string proc_root = "/proc");

  bool IsTovrenServiceRunning() const override;

 private:
  bool IsServiceProcess(const std::string& pid_folder) const;

  std::string proc_root_;
};

}  // namespace vexa::proxy::platform
