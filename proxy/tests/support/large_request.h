#pragma once

#include <cstddef>
#include <string>

namespace vexa::proxy::testing {

// A request envelope just within the largest message a client may send.
std::string LargeRequestEnvelope(const std::string& user_context);
// A request envelope just within `bytes`.
std::string LargeRequestEnvelope(const std::string& user_context, std::size_t bytes);

}  // namespace vexa::proxy::testing
