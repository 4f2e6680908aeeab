#pragma once

#include <cstddef>

namespace vexa::proxy {

// Room in bytes for messages on their way: each takes its size as it goes
// and gives it back once let go of. A message larger than the whole room
// goes when nothing else holds any, rather than never.
class ByteRoom {
 public:
  explicit ByteRoom(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  bool HasRoomFor(std::size_t bytes) const;
  void Take(std::size_t bytes) { held_bytes_ += bytes; }
  // Giving back more than was taken is a broken invariant.
  void GiveBack(std::size_t bytes);

  std::size_t HeldBytes() const { return held_bytes_; }
  std::size_t MaxBytes() const { return max_bytes_; }

 private:
  std::size_t max_bytes_;
  std::size_t held_bytes_ = 0;
};

}  // namespace vexa::proxy
