#pragma once

#include <tuple>
#include <utility>

#include "message.h"

namespace vexa::proxy {

// An item of the proxy thread's queue with a payload; the item's kind says
// which payload types it carries.
template <typename... Payload>
class DataMessage : public Message {
 public:
  explicit DataMessage(int type, Payload... payload)
      : Message(type), data(std::move(payload)...) {}

  std::tuple<Payload...> data;
};

}  // namespace vexa::proxy
