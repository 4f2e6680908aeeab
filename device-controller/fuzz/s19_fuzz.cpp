// A component image in S19 text, as the package brings it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "usb_devices/s19_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> image(data, data + size);
  device::SplitBinaryIntoLines(image);
  std::vector<device::S19Block> blocks;
  const int result = device::ParseS19(image, &blocks);
  if (result != 0 && !blocks.empty()) std::abort();
  std::size_t found = 0;
  for (unsigned address = 0; address <= 0xFFFF; address += 0x101) {
    std::uint8_t byte = 0;
    if (device::ReadImageByte(blocks, static_cast<std::uint16_t>(address), &byte) == 0) ++found;
  }
  if (found > 0 && device::CountImageBytes(blocks) == 0) std::abort();
  return 0;
}
