/*
 * Small helpers the service shares: the wall-clock time in whole milliseconds, reading a file into
 * a string, turning hexadecimal text into bytes, cutting the last extension off a path, and
 * writing host facts to the log. The functions keep no state and do not call one another.
 */
#include "common/service_utils.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/utils.h"
#include "logging/service_logger.h"

namespace vexa::service {

double GetEpochMs() {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The integer division by 1000 drops the sub-millisecond part before the conversion, so 1234567
  // microseconds gives 1234.0, not 1234.567.
  return static_cast<double>(micros.count() / 1000);
}

bool ReadFileToString(const std::string& path, std::string* content) {
  if (path.empty()) {
    return false;
  }
  // A file that cannot be read gives an empty text, which no later check takes.
  std::vector<std::uint8_t> bytes;
  device::utils::ReadBinaryFileContent(path, &bytes);
  content->assign(bytes.begin(), bytes.end());
  return true;
}

bool ConvertHexStringToData(const std::string& hex, std::vector<unsigned char>* bytes) {
  // An odd length is padded on the left, so "abc" is read as "0abc" and gives the bytes 0x0a and
  // 0xbc.
  const std::string even = hex.size() % 2 == 0 ? hex : "0" + hex;
  for (std::size_t i = 0; i < even.size(); i += 2) {
    const std::string pair = even.substr(i, 2);
    int value = 0;
    // Each pair must be two hexadecimal digits; "0x" or a sign would
    // otherwise slip through the integer conversion.
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
        !device::utils::HexStringToInt(pair, &value)) {
      return false;
    }
    // Whatever `*bytes` held before stays in front of the new bytes; the vector is never cleared
    // here.
    bytes->push_back(static_cast<unsigned char>(value & 0xff));
  }
  return true;
}

std::string RemoveLastPathExtension(const std::string& path) {
  // With no '.', rfind gives npos and substr keeps the whole text. A dot in a folder name counts
  // too, so "a.b/c" gives "a".
  return path.substr(0, path.rfind('.'));
}

void print_computer_info(const machine::ComputerInfo& info) {
  Log(kLogInfo, "Device name: {0}", info.device_name);
  Log(kLogInfo, "Manufacturer: {0}", info.manufacturer);
  Log(kLogInfo, "Model: {0}", info.model);
  Log(kLogInfo, "OS: {0} {1} ({2})", info.os_name, info.os_version, info.os_build);
  Log(kLogInfo, "Processor: {0}", info.processor);
  Log(kLogInfo, "Memory: {0}", info.installed_ram);
  for (const auto& display : info.displays) {
    Log(kLogInfo, "Display {0}: {1} {2}", display.name, display.resolution, display.refresh_rate);
  }
}

}  // namespace vexa::service
