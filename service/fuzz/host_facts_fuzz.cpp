// The host files the service describes the computer from: os-release,
// machine-info, cpuinfo, and a display connector's status, modes and EDID.
// Each file is the input's text with a line of known meaning appended (or,
// for cpuinfo, put first), so whatever surrounds it the answer is known:
//  - a value written with the quoting those files allow reads back as it was;
//  - the processor is the first "model name" line's value;
//  - the connector is reported exactly when its status says "connected",
//    with its first mode as the resolution;
//  - the refresh rate is the EDID's first timing, rounded to two decimals,
//    or nothing for an EDID without one;
// and no text handed out holds a line break, nor surrounding blanks where
// the file's whole text or line is the value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "fuzz_input.h"
#include "platform/linux/platform_utils.h"
#include "temp_folder.h"

namespace {

namespace platform = vexa::service::platform;

constexpr char kBlanks[] = " \t\r\n";

bool Clean(const std::string& text) {
  return text.find('\n') == std::string::npos &&
         (text.empty() || (std::string(kBlanks).find(text.front()) == std::string::npos &&
                           std::string(kBlanks).find(text.back()) == std::string::npos));
}

// One line of text with no line break and no blank at either end (the files
// are read line by line and their values trimmed).
std::string Value(vexa::fuzz::FuzzInput& input) {
  std::string text = input.Text(48);
  std::string value;
  for (const char c : text) {
    if (c != '\n' && c != '\r' && c != '\0') value += c;
  }
  const auto first = value.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "x";
  return value.substr(first, value.find_last_not_of(kBlanks) - first + 1);
}

// The value as a shell assignment allows it: bare when nothing in it needs
// quoting, else in single quotes when it holds none, else in double quotes
// with the characters that are special there escaped.
std::string Quoted(const std::string& value, std::uint8_t style) {
  const bool plain = value.find_first_of(" \t\"'\\$`#") == std::string::npos;
  if (style % 3 == 0 && plain) return value;
  if (style % 3 == 1 && value.find('\'') == std::string::npos) return "'" + value + "'";
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A 128-byte EDID block whose first detailed timing has these numbers.
std::string Edid(unsigned clock, unsigned h_active, unsigned h_blank, unsigned v_active, unsigned v_blank,
                 std::string filler) {
  filler.resize(128, '\0');
  const char header[] = {0, '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', 0};
  filler.replace(0, 8, header, 8);
  const unsigned bytes[] = {clock & 0xff,
                            clock >> 8,
                            h_active & 0xff,
                            h_blank & 0xff,
                            (h_active >> 8 & 0xf) << 4 | (h_blank >> 8 & 0xf),
                            v_active & 0xff,
                            v_blank & 0xff,
                            (v_active >> 8 & 0xf) << 4 | (v_blank >> 8 & 0xf)};
  for (std::size_t i = 0; i < 8; ++i) filler[54 + i] = static_cast<char>(bytes[i]);
  return filler;
}

// The rate as the service writes it: at most two decimals, no trailing zero.
void CheckRate(const std::string& rate, double hz) {
  FUZZ_CHECK(rate.size() > 3 && rate.substr(rate.size() - 3) == " Hz");
  const std::string number = rate.substr(0, rate.size() - 3);
  FUZZ_CHECK(number.find_first_not_of("0123456789.") == std::string::npos);
  const auto point = number.find('.');
  if (point != std::string::npos) FUZZ_CHECK(number.size() - point <= 3 && number.back() != '0');
  FUZZ_CHECK(std::fabs(std::stod(number) - hz) <= 0.005 + 1e-9 * hz);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::test::TempFolder root;
  root.Clear();
  vexa::fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.Byte();
  const std::string os_name = Value(input);
  const std::string host_name = Value(input);
  const std::string processor = Value(input);
  const std::string mode = Value(input);
  const unsigned clock = input.Byte() << 8 | input.Byte();
  const unsigned h_active = input.Byte() << 4 | input.Byte() >> 4;
  const unsigned h_blank = input.Byte();
  const unsigned v_active = input.Byte() << 4 | input.Byte() >> 4;
  const unsigned v_blank = input.Byte();
  const auto files = vexa::fuzz::SplitInput(input.Rest(), "\n@@\n", 6);

  const bool connected = (flags & 0x40) != 0;
  const bool real_edid = (flags & 0x80) != 0;
  root.Write("etc/os-release", files[0] + "\nNAME=" + Quoted(os_name, flags) + "\n");
  root.Write("etc/machine-info", files[1] + "\nPRETTY_HOSTNAME=" + Quoted(host_name, flags >> 2) + "\n");
  root.Write("proc/cpuinfo", "model name\t: " + processor + "\n" + files[2]);
  root.Write("sys/class/drm/card0-HDMI-A-1/status", connected ? "connected\n" + files[3] : files[3]);
  root.Write("sys/class/drm/card0-HDMI-A-1/modes", mode + "\n" + files[4]);
  const std::string edid = real_edid ? Edid(clock, h_active, h_blank, v_active, v_blank, files[5]) : files[5];
  root.Write("sys/class/drm/card0-HDMI-A-1/edid", edid);

  machine::ComputerInfo info;
  FUZZ_CHECK(platform::GetComputerInfo(info, root.path().string()) == 0);
  FUZZ_CHECK(info.os_name == os_name && info.device_name == host_name && info.processor == processor);
  // Files are read line by line; the texts taken whole are trimmed.
  for (const std::string* text : {&info.os_version, &info.os_name, &info.device_name}) {
    FUZZ_CHECK(text->find('\n') == std::string::npos);
  }
  for (const std::string* text : {&info.manufacturer, &info.model, &info.processor}) FUZZ_CHECK(Clean(*text));
  // A status file of the input's own may say "connected" too.
  if (connected) FUZZ_CHECK(info.displays.size() == 1);
  if (info.displays.empty()) return 0;
  FUZZ_CHECK(info.displays.size() == 1 && info.displays[0].name == "HDMI-A-1" && info.displays[0].resolution == mode);

  const std::string& rate = info.displays[0].refresh_rate;
  FUZZ_CHECK(rate == platform::EdidRefreshRate(edid));
  const double total = double(h_active + h_blank) * double(v_active + v_blank);
  if (real_edid && clock != 0 && total != 0) {
    CheckRate(rate, clock * 10000.0 / total);
  } else if (real_edid) {
    FUZZ_CHECK(rate.empty());
  }
  return 0;
}
