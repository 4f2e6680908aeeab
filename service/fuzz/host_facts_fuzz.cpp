// The host files the service describes the computer from: os-release,
// machine-info, cpuinfo, and a display connector's status, modes and EDID.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "platform/linux/platform_utils.h"
#include "temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::test::TempFolder root;
  namespace platform = vexa::service::platform;
  const auto files = vexa::fuzz::SplitInput(std::string_view(reinterpret_cast<const char*>(data), size),
                                            "\n@@\n", 6);
  root.Clear();
  root.Write("etc/os-release", files[0]);
  root.Write("etc/machine-info", files[1]);
  root.Write("proc/cpuinfo", files[2]);
  root.Write("sys/class/drm/card0-HDMI-A-1/status", files[3]);
  root.Write("sys/class/drm/card0-HDMI-A-1/modes", files[4]);
  root.Write("sys/class/drm/card0-HDMI-A-1/edid", files[5]);

  platform::EdidRefreshRate(files[5]);
  machine::ComputerInfo info;
  platform::GetComputerInfo(info, root.path().string());
  return 0;
}
