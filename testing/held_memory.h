#pragma once

#include <cstddef>

namespace vexa::test {

// Bytes that this process's allocations hold now, blocks freed since not
// counted: unlike its resident memory, this leaves out what the allocator
// keeps for later (a sanitizer's quarantine of freed blocks among it).
std::size_t HeldHeapBytes();

}  // namespace vexa::test
