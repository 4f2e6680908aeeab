// Host facts from Linux sources: /etc/os-release, DMI, /proc/cpuinfo and the
// DRM connectors. Every reader takes a root folder so it runs on fixture trees.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "common/service_utils.h"
#include "platform/linux/platform_utils.h"

namespace vexa::service::platform {
namespace fs = std::filesystem;

namespace {

// Empty when the file cannot be read.
std::string ReadWholeFile(const std::string& path) {
  std::string content;
  ReadFileToString(path, &content);
  return content;
}

std::string Trim(const std::string& text) {
  // Device-tree texts end in a zero byte; sysfs texts in a line break.
  const char* blanks = " \t\r\n";
  // Only trailing zero bytes are dropped, not leading ones; an all-blank text returns empty here
  // before the end is searched.
  std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) {
    return {};
  }
  // A text of only zero bytes gives begin 0 and end npos, and npos - 0 + 1 wraps to 0, so the
  // result is empty.
  std::size_t end = text.find_last_not_of(std::string(blanks) + '\0');
  return text.substr(begin, end - begin + 1);
}

// With no line break, find gives npos and substr takes the whole text.
std::string FirstLine(const std::string& text) { return Trim(text.substr(0, text.find('\n'))); }

// Undoes the shell-style quoting that os-release and machine-info allow.
std::string UnquoteShellValue(const std::string& raw) {
  std::string value = Trim(raw);
  // Only a value that starts and ends with the same quote mark is unquoted; a lone quote character
  // or a value like 'a" is only trimmed.
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front()) {
    return value;
  }
  const char quote = value.front();
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // Inside double quotes a backslash is dropped and the next character kept as is: "a\"b" gives
    // a"b. A backslash just before the closing quote is kept, since i + 2 < size fails.
    // Single-quoted text is copied verbatim.
    if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) {
      ++i;
    }
    out += value[i];
  }
  return out;
}

std::map<std::string, std::string> ReadShellAssignments(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(ReadWholeFile(path));
  for (std::string line; std::getline(lines, line);) {
    std::size_t equals = line.find('=');
    // Only a '#' in the first column marks a comment; blank lines and lines without '=' are
    // skipped too.
    if (line.empty() || line[0] == '#' || equals == std::string::npos) {
      continue;
    }
    // The key is trimmed, and a key assigned twice keeps its last value.
    values[Trim(line.substr(0, equals))] = UnquoteShellValue(line.substr(equals + 1));
  }
  return values;
}

std::map<std::string, std::string> ReadOsRelease(const std::string& root) {
  auto values = ReadShellAssignments(root + "/etc/os-release");
  // The /usr/lib copy is read only when /etc/os-release gives no assignments at all, whether it is
  // missing or merely empty.
  return values.empty() ? ReadShellAssignments(root + "/usr/lib/os-release") : values;
}

std::string ReadHostName(const std::string& root) {
  auto machine = ReadShellAssignments(root + "/etc/machine-info");
  if (auto pretty = machine.find("PRETTY_HOSTNAME"); pretty != machine.end() && !pretty->second.empty()) {
    return pretty->second;
  }
  // gethostname does not look under `root`, so a fixture tree still gets the running host's name;
  // passing one byte less than the zeroed buffer keeps the result terminated even when it is cut
  // short.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) {
    return {};
  }
  return name;
}

std::string ReadManufacturer(const std::string& root) {
  return Trim(ReadWholeFile(root + "/sys/class/dmi/id/sys_vendor"));
}

std::string ReadProcessor(const std::string& root, const utsname& system) {
  std::istringstream lines(ReadWholeFile(root + "/proc/cpuinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::size_t colon = line.find(':');
    // The first "model name" line wins; when no line has that key, uname's machine string is used
    // instead.
    if (colon != std::string::npos && Trim(line.substr(0, colon)) == "model name") {
      return Trim(line.substr(colon + 1));
    }
  }
  return system.machine;
}

std::uint64_t PhysicalMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 when it cannot tell; either value not above zero makes the size 0, shown as
  // "0 GB".
  if (pages <= 0 || page_size <= 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

machine::DisplayInfo ReadConnector(const fs::path& connector) {
  machine::DisplayInfo display;
  std::string name = connector.filename().string();
  // "card0-HDMI-A-1" names connector HDMI-A-1 of card 0.
  display.name = name.substr(name.find('-') + 1);
  // Only the first line of the modes file is kept.
  display.resolution = FirstLine(ReadWholeFile((connector / "modes").string()));
  display.refresh_rate = EdidRefreshRate(ReadWholeFile((connector / "edid").string()));
  return display;
}

}  // namespace

std::string FormatInstalledRam(std::uint64_t bytes) {
  // The kernel reports a little less than is installed (firmware reserves
  // some), so round to the nearest GiB rather than down.
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // Adding half a GiB before dividing rounds to nearest: 7.6 GiB gives 8 GB, 7.4 GiB gives 7 GB.
  return fmt::format("{} GB", (bytes + kGiB / 2) / kGiB);
}

std::string EdidRefreshRate(const std::string& edid) {
  static constexpr unsigned char kHeader[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  constexpr std::size_t kBlockSize = 128;
  constexpr std::size_t kFirstTiming = 54;
  // A full 128-byte block is required, so the bytes read from offset 54 by byte() are always in
  // range.
  if (edid.size() < kBlockSize || !std::equal(std::begin(kHeader), std::end(kHeader), edid.begin(),
                                              [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    return {};
  }
  auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(edid[kFirstTiming + i]); };
  // Pixel clock is a little-endian 16-bit count of 10 kHz units.
  const unsigned pixel_clock_10khz = byte(0) | (byte(1) << 8);
  if (pixel_clock_10khz == 0) {
    return {};  // a display descriptor, not a timing
  }
  // Each size is 12 bits: the low 8 in its own byte, the high 4 in a nibble of byte 4 (horizontal)
  // or byte 7 (vertical).
  const unsigned h_active = byte(2) | ((byte(4) & 0xf0) << 4);
  const unsigned h_blank = byte(3) | ((byte(4) & 0x0f) << 8);
  const unsigned v_active = byte(5) | ((byte(7) & 0xf0) << 4);
  const unsigned v_blank = byte(6) | ((byte(7) & 0x0f) << 8);
  const double total = static_cast<double>(h_active + h_blank) * static_cast<double>(v_active + v_blank);
  if (total == 0) {
    return {};
  }
  // Example: clock 14850, active 1920x1080, blanks 280 and 45 give 148,500,000 / (2200 * 1125) =
  // 60.0, printed "60.00", stripped to "60", returned "60 Hz"; 59.90 would become "59.9 Hz".
  const double hz = pixel_clock_10khz * 10000.0 / total;
  std::string text = fmt::format("{:.2f}", std::round(hz * 100) / 100);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') {
    text.pop_back();
  }
  return text + " Hz";
}

std::vector<machine::DisplayInfo> GetDisplayInfos(const std::string& root) {
  std::vector<fs::path> connectors;
  std::error_code ec;
  // The error_code overload makes a missing drm folder give no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(root + "/sys/class/drm", ec)) {
    const std::string name = entry.path().filename().string();
    // Bare card entries such as "card0" have no '-' and are skipped, as are connectors whose
    // status is not "connected".
    if (name.rfind("card", 0) == 0 && name.find('-') != std::string::npos &&
        FirstLine(ReadWholeFile((entry.path() / "status").string())) == "connected") {
      connectors.push_back(entry.path());
    }
  }
  // Sorting by path gives a stable order; it is textual, so HDMI-A-10 sorts before HDMI-A-2.
  std::sort(connectors.begin(), connectors.end());
  std::vector<machine::DisplayInfo> displays;
  for (const auto& connector : connectors) {
    displays.push_back(ReadConnector(connector));
  }
  return displays;
}

std::string GetComputerModelName(const std::string& root) {
  std::string model = Trim(ReadWholeFile(root + "/sys/class/dmi/id/product_name"));
  if (model.empty()) {
    // Boards without DMI (most ARM machines) name themselves in the device tree.
    model = Trim(ReadWholeFile(root + "/proc/device-tree/model"));
  }
  return model;
}

int GetComputerInfo(machine::ComputerInfo& info, const std::string& root) {
  utsname system{};
  // uname's result is unchecked; on failure the zeroed struct leaves release and machine empty.
  uname(&system);
  auto os = ReadOsRelease(root);
  info.device_name = ReadHostName(root);
  info.manufacturer = ReadManufacturer(root);
  info.model = GetComputerModelName(root);
  info.machine_type = info.model;
  info.os_name = os["NAME"];
  info.service_pack.clear();
  // operator[] yields empty text for a missing key; VERSION wins whenever present, even empty,
  // otherwise VERSION_ID is used.
  info.os_version = os.count("VERSION") != 0 ? os["VERSION"] : os["VERSION_ID"];
  info.os_build = system.release;
  info.system_type.clear();
  info.processor = ReadProcessor(root, system);
  info.installed_ram = FormatInstalledRam(PhysicalMemoryBytes());
  info.displays = GetDisplayInfos(root);
  // Always 0: each reader falls back to empty text or zero instead of failing.
  return 0;
}

}  // namespace vexa::service::platform
