#include "release_inbox.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace vexa::proxy {
namespace {

// The inbox as the server thread sees it: how often it was woken.
class ReleaseInboxTest : public ::testing::Test {
 protected:
  void AddReleases(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      inbox_.Add({{}, 10});
    }
  }

  int wakes_ = 0;
  ReleaseInbox inbox_{[this] { ++wakes_; }};
};

// Nobody waits for room: the releases gather and wake the server thread
// once there are many, not one by one.
TEST_F(ReleaseInboxTest, ReleasesNobodyWaitsForWakeOnlyOnceMany) {
  AddReleases(ReleaseInbox::kReleasesPerWake - 1);
  EXPECT_EQ(wakes_, 0);
  AddReleases(ReleaseInbox::kReleasesPerWake);
  EXPECT_EQ(wakes_, 1) << "woken again before it took the releases";
  EXPECT_EQ(inbox_.Take().size(), 2 * ReleaseInbox::kReleasesPerWake - 1);
  AddReleases(ReleaseInbox::kReleasesPerWake);
  EXPECT_EQ(wakes_, 2);
}

// A message that waits for room wakes the server thread for the releases
// that gathered, or for the next one; none is missed, and one wake serves
// until the server thread took them.
TEST_F(ReleaseInboxTest, WhileAMessageWaitsForRoomEachReleaseReachesTheServerThread) {
  inbox_.WakeForRoom();
  EXPECT_EQ(wakes_, 0) << "woken with nothing to take";
  AddReleases(1);
  EXPECT_EQ(wakes_, 1);
  AddReleases(1);
  inbox_.WakeForRoom();
  EXPECT_EQ(wakes_, 1) << "woken again before it took the releases";
  EXPECT_EQ(inbox_.Take().size(), 2u);

  // Still waiting, with releases that came between its taking and its asking.
  AddReleases(1);
  EXPECT_EQ(wakes_, 1) << "woken though nothing waited";
  inbox_.WakeForRoom();
  EXPECT_EQ(wakes_, 2);
  EXPECT_EQ(inbox_.Take().size(), 1u);
  AddReleases(1);
  EXPECT_EQ(wakes_, 2) << "woken though nothing waited since it took the releases";
}

}  // namespace
}  // namespace vexa::proxy
