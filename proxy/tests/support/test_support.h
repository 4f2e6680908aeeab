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

}  // namespace vexa::proxy::testing
