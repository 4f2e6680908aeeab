#pragma once

namespace vexa::proxy {

// One item of the proxy thread's queue; a plain Message is the stop item.
class Message {
 public:
  explicit Message(int type) : type(type) {}
  virtual ~Message() = default;

  int type;
};

}  // namespace vexa::proxy
