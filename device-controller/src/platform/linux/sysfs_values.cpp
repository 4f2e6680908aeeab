#include "platform/linux/sysfs_values.h"

#include <string>

namespace device::platform::linux_backend {

// Splits at the first two slashes and reads both fields as hexadecimal; "1a/2b/3c" gives 0x1a and
// 0x2b. Without any slash both ids stay empty, and without a second slash the product id runs to
// the end of the text.
ProductProperty ParseProductProperty(char const* text) {
  ProductProperty ids;
  if (text == nullptr) return ids;
  std::string product(text);
  auto first = product.find('/');
  auto second = product.find('/', first == std::string::npos ? first : first + 1);
  if (first != std::string::npos) {
    ids.vendor_id = SysfsNumber<uint16_t>(product.substr(0, first).c_str(), 16);
    ids.product_id = SysfsNumber<uint16_t>(product.substr(first + 1, second - first - 1).c_str(), 16);
  }
  return ids;
}

}  // namespace device::platform::linux_backend
