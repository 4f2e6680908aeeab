#pragma once

#include <string>
#include <vector>

#include "platform/computer_info.h"

namespace vexa::service {

// Milliseconds since 1970 on the system clock, always a whole number.
double GetEpochMs();
// Replaces `*content` with the whole file; an unreadable file gives an empty
// text. False, with `*content` untouched, only for an empty path.
bool ReadFileToString(const std::string& path, std::string* content);
// Appends the bytes of a hexadecimal text to `*bytes` (an odd length reads as
// if it had a leading "0"). False at the first pair that is not hexadecimal,
// with the bytes before it appended.
bool ConvertHexStringToData(const std::string& hex, std::vector<unsigned char>* bytes);
// The text before the last "." of `path`, or the whole text without one.
std::string RemoveLastPathExtension(const std::string& path);
// Writes the host facts to the log.
void print_computer_info(const machine::ComputerInfo& info);

}  // namespace vexa::service
