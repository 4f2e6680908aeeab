#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/utils.h"

namespace device::platform::linux_backend {

// A sysfs attribute or udev property as a number; the kernel ends attribute
// texts with a line feed, and some pad with spaces.
template <typename T>
std::optional<T> SysfsNumber(char const* text, int base) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  while (!view.empty() && (view.back() == '\n' || view.back() == ' ')) view.remove_suffix(1);
  return utils::ParseNumber<T>(view, base);
}

// The ids of a USB device's udev PRODUCT property, "vendor/product/release"
// in hexadecimal without padding; each missing when it cannot be read.
struct ProductProperty {
  std::optional<uint16_t> vendor_id;
  std::optional<uint16_t> product_id;
};
ProductProperty ParseProductProperty(char const* text);

}  // namespace device::platform::linux_backend
