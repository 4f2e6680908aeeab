#pragma once

// The service's layer over the host: where settings, the test configuration,
// the log and downloads live, and the facts reported about the computer.
//
// Files follow the XDG base directories:
//   $XDG_CONFIG_HOME/VexaTovren/VexaTovrenService.settings.json  user settings
//   $XDG_CONFIG_HOME/VexaTovren/VexaTovrenService.settings.lock  guards the settings' temporary files
//   $XDG_CONFIG_HOME/VexaTovren/VexaTovrenService.test.json      test configuration
//   $XDG_STATE_HOME/VexaTovren/VexaTovrenService.log             log
//   $XDG_CACHE_HOME/VexaTovren/VexaTovrenService.downloads.lock  guards the downloads
//   $XDG_CACHE_HOME/VexaTovren/downloads/                        downloads
//
// Each subject has a header of its own, included here: service_folders.h (the
// XDG folders and the service's folder in each), config_files.h (the settings
// and the test configuration), settings_saves.h (how the settings are saved),
// log_file.h and download_folder.h. The host facts are read in host_info.cpp.
//
// No function here logs: the logger itself takes its path and level from here.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/computer_info.h"
#include "platform/linux/config_files.h"
#include "platform/linux/download_folder.h"
#include "platform/linux/log_file.h"
#include "platform/linux/service_folders.h"
#include "platform/linux/settings_saves.h"

namespace vexa::service::platform {

inline constexpr char kVexaBundleIdentifier[] = "com.vexatovren.VexaTovrenService";

// The service's reverse-domain identifier.
std::string GetBundleIdentifier();
void GetAppVersion(std::string& version);

// --- Host facts -----------------------------------------------------------
// Every reader takes the root of the file tree it reads ("" is the real one).

int GetComputerInfo(machine::ComputerInfo& info, const std::string& root = {});
std::vector<machine::DisplayInfo> GetDisplayInfos(const std::string& root = {});
std::string GetComputerModelName(const std::string& root = {});

// Memory size in whole GiB, rounded to the nearest, e.g. "16 GB".
std::string FormatInstalledRam(std::uint64_t bytes);
// Refresh rate of the first detailed timing of an EDID block, e.g. "60 Hz" or
// "59.95 Hz"; empty when the block carries none.
std::string EdidRefreshRate(const std::string& edid);

}  // namespace vexa::service::platform
