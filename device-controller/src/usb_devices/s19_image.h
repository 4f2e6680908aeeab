#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace device {

// One block of a Motorola S-record image: the S0 header and the S1 data records
// that an S9 record closed.
struct S19Block {
  uint16_t header_address = 0;
  std::vector<uint8_t> header_data;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> records;
};

// The lines of an S19 text: letters and digits only, split at CR or LF. Any other
// byte makes the whole text unusable (empty result); a last line without a line
// end is dropped.
std::vector<std::string> SplitBinaryIntoLines(const std::vector<uint8_t>& image);

// Parses an S19 image into its blocks. 0, 10017 for an empty image, 10031 for
// a malformed one (and then no blocks).
int ParseS19(const std::vector<uint8_t>& image, std::vector<S19Block>* blocks);

// The byte at `address` from the first record covering it; 10034 when none does.
int ReadImageByte(const std::vector<S19Block>& blocks, uint16_t address, uint8_t* out);

// Number of data bytes of all records of all blocks.
size_t CountImageBytes(const std::vector<S19Block>& blocks);

// Makes every byte that the image writes to `address` (record address plus
// index, in 16 bits, as the bytes are written) `value`.
void ReplaceImageByte(std::vector<S19Block>* blocks, uint16_t address, uint8_t value);

}  // namespace device
