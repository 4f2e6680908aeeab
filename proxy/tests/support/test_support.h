#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vexa::proxy::testing {

// Whether the text has the shape: in the shape, '9' stands for a decimal
// digit, 'x' for a lower-case hexadecimal digit, and any other character for
// itself.
bool HasShape(std::string_view text, std::string_view shape);

// The file's bytes; empty when it does not exist (yet).
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view contents);

// What the proxy's lines that count the lines left out ("... Left out the
// lines of 12 connections opened and 40 messages that could not be read or
// were refused within 60 s.") in the log's text say of one kind, such as
// "messages that could not be read or were refused", in all.
std::size_t CountedAsLeftOut(std::string_view log, std::string_view kind);

}  // namespace vexa::proxy::testing
