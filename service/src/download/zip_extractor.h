#pragma once

#include <cstdint>
#include <string>

namespace vexa::service {

// Unpacks a firmware package into a new folder beside it.
//
// A package is unpacked whole or not at all: an entry whose name would land
// outside the folder, an entry larger than the limits, or any entry that
// cannot be written refuses the package and removes what was unpacked.
class ZipExtractor {
 public:
  struct Limits {
    std::uint64_t max_entry_bytes = std::uint64_t{256} * 1024 * 1024;
    std::uint64_t max_total_bytes = std::uint64_t{1024} * 1024 * 1024;
  };

  ZipExtractor();
  explicit ZipExtractor(Limits limits);

  // Unpacks `package` into the folder named like it without its last "."
  // part, followed by "-unzipped", and hands that folder back. Returns 0,
  // 70004 for an empty path, or 70005 when the package is refused.
  int UnzipFile(const std::string& package, std::string* folder) const;

 private:
  Limits limits_;
};

}  // namespace vexa::service
