// A HID report descriptor, as a hidraw node hands it over, for the largest
// input report it declares. Two kinds of input:
//  - a descriptor written here from items the input describes (report size,
//    count and id, push and pop of those, input, output and feature items,
//    collections, usages, long items; each value in the shortest or a wider
//    encoding): within the limits the kernel accepts a device with, the
//    answer is the largest input report the items add up to, a byte more for
//    a numbered one, or none without an input item;
//  - any bytes: the answer, if any, is a report the kernel could deliver
//    (at most its 16 KiB report buffer); beyond the kernel's limits there is
//    no device, and so no answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "check.h"
#include "fuzz_input.h"
#include "platform/linux/hidraw_channel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The kernel refuses a device whose descriptor declares a field wider than
// 256 bits, more than 12288 usages in one field, or a report longer than its
// 16 KiB buffer less one byte.
constexpr std::uint32_t kMaxReportSize = 256;
constexpr std::uint32_t kMaxReportCount = 12288;
constexpr std::uint64_t kMaxReportBytes = 16 * 1024;

void PutItem(Bytes* descriptor, std::uint8_t tag_and_type, std::uint32_t value, std::uint8_t wider) {
  std::size_t bytes = value == 0 ? 0 : value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : 4;
  if (wider & 1) bytes = bytes == 0 ? 1 : bytes == 1 ? 2 : 4;
  descriptor->push_back(static_cast<std::uint8_t>(tag_and_type | (bytes == 4 ? 3 : bytes)));
  for (std::size_t i = 0; i < bytes; ++i) descriptor->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct Globals {
  std::uint32_t size = 0;
  std::uint32_t count = 0;
  std::uint8_t id = 0;
};

void Described(vexa::fuzz::FuzzInput& input) {
  Bytes descriptor;
  Globals globals;
  std::vector<Globals> stack;
  std::map<std::uint8_t, std::uint64_t> input_bits;
  bool within_limits = true;
  while (!input.Empty() && descriptor.size() < 4000) {
    const std::uint8_t item = input.Byte();
    const std::uint8_t wider = input.Byte();
    switch (item % 12) {
      case 0:
        globals.size = input.Byte() % (kMaxReportSize + 1);
        PutItem(&descriptor, 0x74, globals.size, wider);
        break;
      case 1:
        globals.count = (input.Byte() << 8 | input.Byte()) % (kMaxReportCount + 1);
        PutItem(&descriptor, 0x94, globals.count, wider);
        break;
      case 2:
        globals.id = input.Byte();
        PutItem(&descriptor, 0x84, globals.id, wider);
        break;
      case 3:
        stack.push_back(globals);
        PutItem(&descriptor, 0xA4, 0, 0);
        break;
      case 4:
        if (!stack.empty()) {
          globals = stack.back();
          stack.pop_back();
        }
        PutItem(&descriptor, 0xB4, 0, 0);
        break;
      case 5:
        input_bits[globals.id] += std::uint64_t{globals.size} * globals.count;
        PutItem(&descriptor, 0x80, input.Byte(), wider);
        break;
      case 6: PutItem(&descriptor, 0x90, input.Byte(), wider); break;   // output
      case 7: PutItem(&descriptor, 0xB0, input.Byte(), wider); break;   // feature
      case 8: PutItem(&descriptor, 0xA0, input.Byte() % 7, wider); break;  // collection
      case 9: PutItem(&descriptor, 0xC0, 0, 0); break;                  // end collection
      case 10: PutItem(&descriptor, 0x08, input.U32(), wider); break;   // usage
      default: {
        // A long item: its data's length, its tag, its data.
        const std::uint8_t length = input.Byte() % 16;
        descriptor.insert(descriptor.end(), {0xFE, length, input.Byte()});
        for (std::uint8_t i = 0; i < length; ++i) descriptor.push_back(input.Byte());
      }
    }
  }
  std::optional<std::size_t> expected;
  for (const auto& [id, bits] : input_bits) {
    const std::uint64_t bytes = (bits + 7) / 8 + (id != 0 ? 1 : 0);
    if ((bits + 7) / 8 > kMaxReportBytes - 1) within_limits = false;
    expected = std::max<std::size_t>(expected.value_or(0), bytes);
  }
  const auto largest = device::platform::linux_backend::LargestInputReport(descriptor);
  FUZZ_CHECK(largest == (within_limits ? expected : std::nullopt));
}

void AnyBytes(const Bytes& descriptor) {
  const auto largest = device::platform::linux_backend::LargestInputReport(descriptor);
  if (largest) FUZZ_CHECK(*largest <= kMaxReportBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  if (input.Byte() & 1) {
    Described(input);
  } else {
    const std::string rest = input.Rest();
    AnyBytes(Bytes(rest.begin(), rest.end()));
  }
  return 0;
}
