#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "service_process_probe.h"

namespace vexa::proxy::platform {

// Looks for the device service among the processes in /proc: a live process
// (not a zombie, not this one) of the proxy's own user (real uid) whose
// executable is named kServiceExecutable, letter case aside. Another user's
// service is not the one this proxy talks to, so it never counts. The
// executable's name comes from /proc/PID/exe, or, where that cannot be read,
// from argv[0] of /proc/PID/cmdline; never from /proc/PID/comm, which the
// kernel cuts to 15 characters.
class ProcServiceProbe final : public ServiceProcessProbe {
 public:
  static constexpr const char* kServiceExecutable = "VexaTovrenService";

  // `user` is the real uid whose processes count.
  explicit ProcServiceProbe(std::string proc_root = "/proc", uid_t user = getuid());

  bool IsTovrenServiceRunning() const override;

 private:
  bool IsServiceProcess(const std::string& pid_folder) const;

  std::string proc_root_;
  uid_t user_;
};

}  // namespace vexa::proxy::platform
