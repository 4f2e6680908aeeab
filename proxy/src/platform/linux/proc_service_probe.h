#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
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
//
// A process whose folder or files are gone has ended. When /proc cannot be
// listed, or a process's file cannot be read for another reason (no free
// file, no access), the answer is "cannot tell", unless the service was
// found, or what could be read of that process rules it out: its state, its
// real uid, its executable, or else a folder that the kernel gives to
// another user (as it shows other users' processes when /proc is mounted
// with hidepid=1, their files closed).
class ProcServiceProbe final : public ServiceProcessProbe {
 public:
  static constexpr const char* kServiceExecutable = "VexaTovrenService";

  // `user` is the real uid whose processes count.
  explicit ProcServiceProbe(std::string proc_root = "/proc", uid_t user = getuid());

  ServiceProbeAnswer IsTovrenServiceRunning() const override;

 private:
  // Whether the process of `folder` is the running service.
  ServiceProbeAnswer IsServiceProcess(const std::filesystem::path& folder) const;
  // Whether the process has ended or its folder is another user's.
  bool FolderRulesOut(const std::filesystem::path& folder) const;

  std::string proc_root_;
  uid_t user_;
};

}  // namespace vexa::proxy::platform
