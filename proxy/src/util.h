#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::proxy::util {

// A fresh UUID in its 36-character text form (8-4-4-4-12 hexadecimal digits).
// Used for message GUIDs and connection ids.
std::string GenerateUuid();

// The system clock in whole milliseconds since 1970 (the fraction dropped).
double GetCurrentEpochTimeMillis();

// A text that a client chose (a GUID it names, a close reason, an origin) as
// a log line may hold it: valid UTF-8 that can neither end its line nor begin
// another, by the convention of any reader. An ASCII control character and a
// byte that is not part of a UTF-8 character are written as \xNN, a C1
// control and the line and paragraph separators as \uNNNN. It takes
// kLoggedClientTextBytes at most, cut between characters and escapes, and
// " ... (N bytes)" follows a text cut short, as a client may send 16 MiB
// where a GUID of 36 characters is due.
inline constexpr std::size_t kLoggedClientTextBytes = 128;
std::string ClientTextForLog(std::string_view text);

// True for the empty text and for one made only of tab, line feed, vertical
// tab, form feed, carriage return and space.
bool IsStringEmptyOrWhitespace(std::string_view text);

// The whole file's bytes. Throws FileIoException when the file cannot be
// opened or read.
std::string ReadFile(const std::string& path);

// Reads the whole file and applies IsStringEmptyOrWhitespace. Throws
// FileIoException when the file cannot be opened for reading.
bool IsFileEmptyOrWhitespace(const std::string& path);

}  // namespace vexa::proxy::util
