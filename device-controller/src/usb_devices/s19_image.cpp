/*
 * Parses Motorola S-record text into blocks of 16-bit-addressed data records and gives small
 * queries over those blocks. The raw bytes are first split into alphanumeric lines. Each line is
 * then parsed and its checksum checked as an S0, S1 or S9 record. An S0 record opens a block, S1
 * records add data to it, and an S9 record appends the current block to the result. ReadImageByte,
 * CountImageBytes and ReplaceImageByte work on the parsed blocks.
 */
#include "usb_devices/s19_image.h"

#include <cctype>
#include <optional>

#include "common/component_codes.h"

namespace device {
namespace {

using code::kImageReadFailed;
using code::kOk;
using code::kS19ByteMissing;
using code::kS19ParseFailed;

struct S19Record {
  char type = 0;
  uint16_t address = 0;
  std::vector<uint8_t> data;
};

std::optional<uint8_t> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Reads line[pos] and line[pos + 1] without a bounds check. Callers keep pos + 1 within the line
// using the length checks in ParseRecord.
std::optional<uint8_t> HexByte(const std::string& line, size_t pos) {
  auto high = HexDigit(line[pos]);
  auto low = HexDigit(line[pos + 1]);
  if (!high || !low) return std::nullopt;
  return static_cast<uint8_t>(*high << 4 | *low);
}

// One record line: type, count, 16-bit address, data and checksum. A count
// below 3 cannot hold the address and the checksum, so it is malformed.
std::optional<S19Record> ParseRecord(const std::string& line) {
  // Eight characters hold "S", the type, the count and the four address digits.
  if (line.size() < 8 || line[0] != 'S') return std::nullopt;
  const char type = line[1];
  if (type != '0' && type != '1' && type != '9') return std::nullopt;
  auto count = HexByte(line, 2);
  auto address_high = HexByte(line, 4);
  auto address_low = HexByte(line, 6);
  if (!count || !address_high || !address_low || *count < 3) return std::nullopt;
  // The count covers the two address bytes, the data and the checksum, so count - 2 bytes, which
  // is 2*count - 4 hex characters, must follow the address. For example, count 05 means 2 data
  // bytes plus a checksum, which is 6 characters.
  if (line.size() - 8 != 2 * static_cast<size_t>(*count) - 4) return std::nullopt;

  S19Record record;
  record.type = type;
  record.address = static_cast<uint16_t>(*address_high << 8 | *address_low);
  // The checksum is the ones' complement of the low byte of count + address bytes + data. For S1
  // count 04, address 0000 and data 01, the sum is 5, so the checksum must be FA.
  unsigned sum = *count + *address_high + *address_low;
  const size_t data_length = *count - 3;
  for (size_t i = 0; i < data_length; ++i) {
    auto byte = HexByte(line, 8 + 2 * i);
    if (!byte) return std::nullopt;
    record.data.push_back(*byte);
    sum += *byte;
  }
  auto checksum = HexByte(line, 8 + 2 * data_length);
  if (!checksum || *checksum != static_cast<uint8_t>(~sum & 0xFF)) return std::nullopt;
  return record;
}

}  // namespace

std::vector<std::string> SplitBinaryIntoLines(const std::vector<uint8_t>& image) {
  std::vector<std::string> lines;
  std::string current;
  for (uint8_t byte : image) {
    if (byte == '\r' || byte == '\n') {
      if (!current.empty()) lines.push_back(std::move(current));
      current.clear();
    } else if (byte < 0x80 && std::isalnum(byte)) {
      current.push_back(static_cast<char>(byte));
    } else {
      return {};
    }
  }
  return lines;
}

int ParseS19(const std::vector<uint8_t>& image, std::vector<S19Block>* blocks) {
  if (image.empty()) return kImageReadFailed;
  const auto lines = SplitBinaryIntoLines(image);
  if (lines.empty()) return kS19ParseFailed;

  std::vector<S19Block> result;
  S19Block current;
  for (const auto& line : lines) {
    auto record = ParseRecord(line);
    if (!record) return kS19ParseFailed;
    switch (record->type) {
      case '0':
        // An S0 record replaces the whole current block, which drops any records gathered since
        // the last S9.
        current = S19Block{record->address, std::move(record->data), {}};
        break;
      case '1':
        // S1 records that come before any S0 go into a block with header address 0 and an empty
        // header.
        current.records.emplace_back(record->address, std::move(record->data));
        break;
      default:
        // An S9 closes the block but does not start a new one: records that
        // follow without an S0 join it and the next S9 appends it again.
        result.push_back(current);
        break;
    }
  }
  // A null `blocks` makes this a validity check only.
  if (blocks) *blocks = std::move(result);
  return kOk;
}

int ReadImageByte(const std::vector<S19Block>& blocks, uint16_t address, uint8_t* out) {
  for (const auto& block : blocks) {
    for (const auto& [start, data] : block.records) {
      // Comparing before subtracting keeps `address - start` from wrapping below zero.
      if (address >= start && static_cast<size_t>(address - start) < data.size()) {
        if (out) *out = data[address - start];
        return kOk;
      }
    }
  }
  return kS19ByteMissing;
}

size_t CountImageBytes(const std::vector<S19Block>& blocks) {
  size_t total = 0;
  for (const auto& block : blocks) {
    for (const auto& record : block.records) total += record.second.size();
  }
  return total;
}

void ReplaceImageByte(std::vector<S19Block>* blocks, uint16_t address, uint8_t value) {
  for (auto& block : *blocks) {
    for (auto& [start, data] : block.records) {
      for (size_t i = 0; i < data.size(); ++i) {
        // Addresses are compared in 16 bits, so a record that runs past 0xFFFF wraps to 0. Every
        // matching byte is replaced, not just the first one.
        if (static_cast<uint16_t>(start + i) == address) data[i] = value;
      }
    }
  }
}

}  // namespace device
