/*
 * Checks how host facts are read: an EDID block's refresh rate, installed memory rounded to whole
 * gigabytes, and GetComputerInfo run against a fake root tree built under a TempHome. The Edid
 * helper makes the blocks that both the rate test and the full-tree test use. Facts the tree does
 * not supply, such as the kernel release, host name and architecture, come from the running
 * machine, so they are compared with uname and gethostname.
 */
#include <sys/utsname.h>


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/platform_utils.h"
#include "test_env.h"

namespace vexa::service::platform {
namespace {

using testing::TempHome;

// An EDID block whose first detailed timing runs `pixel_clock_10khz` over a
// 1920x1080 frame with 280 + 45 blanking (2200 x 1125 in all).
std::string Edid(unsigned pixel_clock_10khz) {
  std::string edid(128, '\0');
  const unsigned char header[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  // The pixel clock is stored little-endian in the first two bytes of the descriptor at offset 54,
  // so 14850 becomes 0x02 then 0x3A.
  const unsigned char timing[] = {static_cast<unsigned char>(pixel_clock_10khz & 0xff),
                                  static_cast<unsigned char>(pixel_clock_10khz >> 8),
                                  0x80, 0x18, 0x71, 0x38, 0x2d, 0x40};
  std::copy(std::begin(timing), std::end(timing), edid.begin() + 54);
  return edid;
}

TEST(HostFacts, EdidRefreshRate) {
  // 14850 x 10 kHz is 148.5 MHz, and dividing by 2200 x 1125 = 2,475,000 pixels per frame gives
  // exactly 60. 14835 gives 59.939..., shown to two decimals.
  EXPECT_EQ(EdidRefreshRate(Edid(14850)), "60 Hz");
  EXPECT_EQ(EdidRefreshRate(Edid(14835)), "59.94 Hz");
  EXPECT_EQ(EdidRefreshRate(Edid(0)), "");               // a descriptor, not a timing
  EXPECT_EQ(EdidRefreshRate(Edid(14850).substr(0, 100)), "");  // truncated
  EXPECT_EQ(EdidRefreshRate(std::string(128, '\x01')), "");   // no header
  EXPECT_EQ(EdidRefreshRate(""), "");
}

TEST(HostFacts, MemoryRoundsToTheNearestGiB) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  EXPECT_EQ(FormatInstalledRam(16 * kGiB), "16 GB");
  // 16 GiB less 300 MiB is about 15.71 GiB, which rounds up. Half a GiB less one byte, below,
  // rounds down to 0.
  EXPECT_EQ(FormatInstalledRam(16 * kGiB - 300 * kMiB), "16 GB");  // what Linux reports of 16 GiB
  EXPECT_EQ(FormatInstalledRam(8 * kGiB + 5 * kMiB), "8 GB");
  EXPECT_EQ(FormatInstalledRam(kGiB / 2 - 1), "0 GB");
  EXPECT_EQ(FormatInstalledRam(0), "0 GB");
}

TEST(HostFacts, ReadFromAFullTree) {
  TempHome tree;
  tree.Write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                               "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n# comment\n");
  tree.Write("etc/machine-info", "PRETTY_HOSTNAME='Meeting Room PC'\n");
  tree.Write("sys/class/dmi/id/sys_vendor", "Framework\n");
  tree.Write("sys/class/dmi/id/product_name", "Laptop 13\n");
  tree.Write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7\n"
                             "\nprocessor\t: 1\nmodel name\t: Intel(R) Core(TM) i7\n");
  tree.Write("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
  tree.Write("sys/class/drm/card0-HDMI-A-1/modes", "1920x1080\n1280x720\n");
  tree.Write("sys/class/drm/card0-HDMI-A-1/edid", Edid(14850));
  tree.Write("sys/class/drm/card0-DP-1/status", "disconnected\n");
  tree.Write("sys/class/drm/card0-DP-1/modes", "");
  tree.Write("sys/class/drm/card0-eDP-1/status", "connected\n");
  tree.Write("sys/class/drm/card0-eDP-1/modes", "2256x1504\n");
  // The card entry has no connector name, and DP-1 is disconnected, so only the two connected
  // connectors become displays.
  tree.Write("sys/class/drm/card0/status", "connected\n");  // the card itself, not a connector

  machine::ComputerInfo info;
  // A field the tree says nothing of is still cleared, so no stale value survives from the
  // caller's struct.
  info.service_pack = "stale";
  EXPECT_EQ(GetComputerInfo(info, tree.root().string()), 0);
  utsname system{};
  uname(&system);
  EXPECT_EQ(info.device_name, "Meeting Room PC");
  EXPECT_EQ(info.manufacturer, "Framework");
  EXPECT_EQ(info.model, "Laptop 13");
  EXPECT_EQ(info.machine_type, "Laptop 13");
  // NAME and VERSION are taken over PRETTY_NAME and VERSION_ID.
  EXPECT_EQ(info.os_name, "Debian GNU/Linux");
  EXPECT_EQ(info.os_version, "12 (bookworm)");
  EXPECT_EQ(info.os_build, system.release);
  EXPECT_EQ(info.service_pack, "");
  EXPECT_EQ(info.system_type, "");
  EXPECT_EQ(info.processor, "Intel(R) Core(TM) i7");
  // Memory comes from the running machine, so only its form is checked.
  EXPECT_THAT(info.installed_ram, ::testing::MatchesRegex("[0-9]+ GB"));
  ASSERT_EQ(info.displays.size(), 2u);
  EXPECT_EQ(info.displays[0].name, "HDMI-A-1");
  EXPECT_EQ(info.displays[0].resolution, "1920x1080");
  EXPECT_EQ(info.displays[0].refresh_rate, "60 Hz");
  EXPECT_EQ(info.displays[1].name, "eDP-1");
  EXPECT_EQ(info.displays[1].resolution, "2256x1504");
  // eDP-1 has no edid file, so its rate stays empty, while its resolution is the first line of
  // modes.
  EXPECT_EQ(info.displays[1].refresh_rate, "");
}

TEST(HostFacts, FallbacksOnASparseTree) {
  TempHome tree;
  tree.Write("usr/lib/os-release", "NAME=Alpine\nVERSION_ID=3.19\n");
  // The 23 bytes keep the trailing NUL, which the model read back has trimmed.
  tree.Write("proc/device-tree/model", std::string("Raspberry Pi 4 Model B\0", 23));
  tree.Write("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 108.00\n");

  machine::ComputerInfo info;
  GetComputerInfo(info, tree.root().string());
  utsname system{};
  uname(&system);
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  // With no machine-info file, the name falls back to the host name. The buffer is zeroed and
  // passed one byte short, so it stays terminated.
  EXPECT_EQ(info.device_name, host);
  EXPECT_EQ(info.manufacturer, "");
  EXPECT_EQ(info.model, "Raspberry Pi 4 Model B");
  // Only usr/lib/os-release exists here, and with no VERSION the version falls back to VERSION_ID.
  EXPECT_EQ(info.os_name, "Alpine");
  EXPECT_EQ(info.os_version, "3.19");
  // cpuinfo has no model name line, so the processor falls back to the machine field uname
  // reports.
  EXPECT_EQ(info.processor, system.machine);
  EXPECT_TRUE(info.displays.empty());
}

}  // namespace
}  // namespace vexa::service::platform
