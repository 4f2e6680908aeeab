#pragma once

#include <string>
#include <string_view>

namespace vexa::service {

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed part, as Unicode recommends). Texts read from devices
// pass through here before they enter a message: protocol-buffer strings must
// be valid UTF-8, or the whole envelope fails to parse at its reader.
std::string ToValidUtf8(std::string_view text);

}  // namespace vexa::service
