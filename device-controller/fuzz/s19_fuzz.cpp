// A component image in S19 text, as the package brings it. Two kinds of
// input:
//  - an image written here from blocks the input describes (header, data
//    records, line ends, letter case): it parses into exactly those blocks,
//    every byte reads back from the first record that covers it, and one
//    hexadecimal digit changed anywhere in a record refuses the whole image;
//  - any bytes: a refused image yields no blocks, and an accepted one holds
//    only letters, digits and line ends and its blocks, written out again,
//    parse into the same blocks.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "fuzz_input.h"
#include "usb_devices/s19_image.h"

namespace {

using device::S19Block;
using Bytes = std::vector<std::uint8_t>;

bool SameBlocks(const std::vector<S19Block>& a, const std::vector<S19Block>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const S19Block& x, const S19Block& y) {
    return x.header_address == y.header_address && x.header_data == y.header_data && x.records == y.records;
  });
}

std::string Record(char type, std::uint16_t address, const Bytes& data, bool lower_case) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  Bytes fields = {static_cast<std::uint8_t>(data.size() + 3), static_cast<std::uint8_t>(address >> 8),
                  static_cast<std::uint8_t>(address & 0xFF)};
  fields.insert(fields.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (const auto byte : fields) sum += byte;
  fields.push_back(static_cast<std::uint8_t>(~sum & 0xFF));
  std::string line = {'S', type};
  for (const auto byte : fields) {
    line += kDigits[byte >> 4];
    line += kDigits[byte & 0xF];
  }
  if (lower_case) std::transform(line.begin() + 2, line.end(), line.begin() + 2, [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return line;
}

std::string Write(const std::vector<S19Block>& blocks, const std::string& line_end, bool lower_case) {
  std::string text;
  for (const auto& block : blocks) {
    text += Record('0', block.header_address, block.header_data, lower_case) + line_end;
    for (const auto& [address, data] : block.records) text += Record('1', address, data, lower_case) + line_end;
    text += Record('9', 0, {}, lower_case) + line_end;
  }
  return text;
}

int Parse(const std::string& text, std::vector<S19Block>* blocks) {
  return device::ParseS19(Bytes(text.begin(), text.end()), blocks);
}

// The byte at `address` of the first record, in image order, that holds it.
std::optional<std::uint8_t> FirstCovering(const std::vector<S19Block>& blocks, std::uint16_t address) {
  for (const auto& block : blocks) {
    for (const auto& [start, data] : block.records) {
      const unsigned end = start + static_cast<unsigned>(data.size());
      if (address >= start && address < end) return data[address - start];
    }
  }
  return std::nullopt;
}

void Described(vexa::fuzz::FuzzInput& input) {
  const std::uint8_t style = input.Byte();
  const std::string line_end = (style & 1) ? "\r\n" : "\n";
  const bool lower_case = (style & 2) != 0;
  std::vector<S19Block> blocks(1 + input.Byte() % 3);
  std::size_t data_bytes = 0;
  for (auto& block : blocks) {
    block.header_address = static_cast<std::uint16_t>(input.U32());
    const std::string header = input.Text(32);
    block.header_data.assign(header.begin(), header.end());
    for (int records = input.Byte() % 6; records > 0; --records) {
      const auto address = static_cast<std::uint16_t>(input.U32());
      const std::string data = input.Text(252);
      block.records.emplace_back(address, Bytes(data.begin(), data.end()));
      data_bytes += data.size();
    }
  }
  const std::string text = Write(blocks, line_end, lower_case);
  std::vector<S19Block> parsed;
  FUZZ_CHECK(Parse(text, &parsed) == 0 && SameBlocks(parsed, blocks));
  FUZZ_CHECK(device::CountImageBytes(parsed) == data_bytes);
  for (int probes = 0; probes < 8; ++probes) {
    const auto address = static_cast<std::uint16_t>(input.U32());
    const auto expected = FirstCovering(blocks, address);
    std::uint8_t byte = 0;
    const int result = device::ReadImageByte(parsed, address, &byte);
    FUZZ_CHECK((result == 0) == expected.has_value() && (!expected || byte == *expected));
  }

  // One digit of one record changed: the count, address, data or checksum no
  // longer agree.
  const std::uint32_t where = input.U32();
  std::vector<std::size_t> digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i])) && i > 0 && text[i - 1] != 'S') digits.push_back(i);
  }
  std::string changed = text;
  char& digit = changed[digits[where % digits.size()]];
  const auto value = std::stoi(std::string(1, digit), nullptr, 16);
  digit = "0123456789ABCDEF"[(value + 1 + input.Byte() % 15) % 16];
  std::vector<S19Block> refused;
  FUZZ_CHECK(Parse(changed, &refused) != 0 && refused.empty());
}

void AnyBytes(const std::string& text) {
  std::vector<S19Block> blocks;
  const int result = Parse(text, &blocks);
  if (result != 0) {
    FUZZ_CHECK(blocks.empty());
    return;
  }
  FUZZ_CHECK(std::all_of(text.begin(), text.end(), [](char c) {
    return c == '\r' || c == '\n' || (static_cast<unsigned char>(c) < 0x80 && std::isalnum(c));
  }));
  if (blocks.empty()) return;  // no S9 closed a block
  std::vector<S19Block> again;
  FUZZ_CHECK(Parse(Write(blocks, "\n", false), &again) == 0 && SameBlocks(again, blocks));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  if (input.Byte() & 1) {
    Described(input);
  } else {
    AnyBytes(input.Rest());
  }
  return 0;
}
