#pragma once

#include <string>

namespace vexa::proxy::testing {

// Bytes as lower-case hexadecimal text and back: how binary frames cross the
// line-based pipes of the test peers (the Python client, the stand-in service).
std::string ToHex(const std::string& bytes);
// Pairs of hexadecimal digits; a trailing odd digit is dropped.
std::string FromHex(const std::string& hex);

}  // namespace vexa::proxy::testing
