#pragma once

#include <string>

namespace vexa::proxy::testing {

// A request envelope just within the largest message a client may send.
std::string LargeRequestEnvelope(const std::string& user_context);

}  // namespace vexa::proxy::testing
