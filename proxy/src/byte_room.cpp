#include "byte_room.h"

#include "assertion.h"

namespace vexa::proxy {

bool ByteRoom::HasRoomFor(std::size_t bytes) const {
  // What a message larger than the room took leaves the held bytes above it.
  return held_bytes_ == 0 || (held_bytes_ <= max_bytes_ && bytes <= max_bytes_ - held_bytes_);
}

void ByteRoom::GiveBack(std::size_t bytes) {
  VEXA_PROXY_ASSERT(bytes <= held_bytes_);
  held_bytes_ -= bytes;
}

}  // namespace vexa::proxy
