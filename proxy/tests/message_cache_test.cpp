/*
 * Checks the message cache through a recorder that turns its ready, time-out and invalidation
 * callbacks into one ordered event list, taken and cleared between steps. The tests drive the
 * cache by Add, the two removals and Update with an elapsed time, then check the order of events.
 * Entries are readied in arrival order up to a limit, and a ready entry that leaves readies the
 * next waiting one. Byte counts follow each way an entry leaves.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "message_cache.h"

namespace vexa::proxy {
namespace {

// A cache whose three callbacks write "ready:id", "timeout:id" and
// "invalid:id" into one ordered event list.
class CacheRecorder {
 public:
  // The callbacks capture this, so the recorder must not be copied or moved once built while the
  // cache can still fire.
  CacheRecorder(int retries, std::int64_t ttl, int max_ready) : cache(retries, ttl, max_ready) {
    cache.OnMessageReady([this](const auto& m) { Record("ready", m); });
    cache.OnMessageTimedOut([this](const auto& m) { Record("timeout", m); });
    cache.OnMessageInvalidated([this](const auto& m) { Record("invalid", m); });
  }

  void Add(const std::string& id, const std::string& connection = "conn") {
    cache.Add(connection, id, "bytes of " + id, "context of " + id);
  }

  // The events since the last call.
  std::vector<std::string> Take() { return std::exchange(events, {}); }

  MessageCache cache;
  std::vector<std::string> events;
  // Keeps every message handed to a callback, so a test can inspect the last one's state after the
  // cache has dropped it.
  std::vector<std::shared_ptr<CachedMessage>> seen;

 private:
  void Record(const std::string& what, const std::shared_ptr<CachedMessage>& message) {
    events.push_back(what + ":" + message->GetMessageId());
    seen.push_back(message);
  }
};

using Events = std::vector<std::string>;

TEST(MessageCache, ReadiesInArrivalOrderUpToTheLimitAndARemovalReadiesTheNext) {
  // Retries 2, time-out 1000, at most two ready: c waits until a ready slot frees.
  CacheRecorder r(2, 1000, 2);
  r.Add("a");
  r.Add("b");
  r.Add("c");
  EXPECT_EQ(r.Take(), (Events{"ready:a", "ready:b"}));
  EXPECT_EQ(r.cache.Size(), 3u);

  // Removing the ready a frees its slot, so the waiting c is readied within this call.
  const auto removed = r.cache.RemoveWithMessageId("a");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->GetMessageId(), "a");
  EXPECT_EQ(r.Take(), (Events{"ready:c"}));

  // A waiting entry's removal frees no slot; a ready one's does.
  r.Add("d");
  EXPECT_TRUE(r.Take().empty());
  // d waits behind the ready c, so removing it readies nothing; removing c then frees the slot
  // that e takes at its Add.
  ASSERT_NE(r.cache.RemoveWithMessageId("d"), nullptr);
  EXPECT_TRUE(r.Take().empty());
  ASSERT_NE(r.cache.RemoveWithMessageId("c"), nullptr);
  r.Add("e");
  EXPECT_EQ(r.Take(), (Events{"ready:e"}));
}

TEST(MessageCache, ZeroOrNegativeLimitReadiesEveryEntryAtOnce) {
  // A limit of zero or below acts as no limit: every Add readies its entry at once.
  for (int max_ready : {0, -1}) {
    CacheRecorder r(2, 1000, max_ready);
    for (const char* id : {"a", "b", "c", "d"}) {
      r.Add(id);
    }
    EXPECT_EQ(r.Take(), (Events{"ready:a", "ready:b", "ready:c", "ready:d"})) << max_ready;
  }
}

TEST(MessageCache, RemoveWithMessageIdTakesTheFrontmostMatchOrNothing) {
  CacheRecorder r(2, 1000, 1);
  r.cache.Add("one", "same", "first", "ctx1");
  r.cache.Add("two", "same", "second", "ctx2");
  r.Take();

  EXPECT_EQ(r.cache.RemoveWithMessageId("unknown"), nullptr);
  EXPECT_EQ(r.cache.Size(), 2u);
  EXPECT_TRUE(r.Take().empty());

  // The frontmost match is the ready entry from connection one; its removal readies the second
  // entry of the same id.
  const auto removed = r.cache.RemoveWithMessageId("same");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->GetConnectionId(), "one");
  EXPECT_EQ(removed->GetFullMessage(), "first");
  EXPECT_EQ(removed->GetContext(), "ctx1");
  EXPECT_EQ(r.Take(), (Events{"ready:same"}));
  EXPECT_EQ(r.cache.Size(), 1u);
}

TEST(MessageCache, RemoveWithConnectionIdDropsThatClientsEntriesAndReadiesOthers) {
  CacheRecorder r(2, 1000, 2);
  r.Add("a1", "A");
  r.Add("b1", "B");
  r.Add("a2", "A");
  r.Add("b2", "B");
  r.Add("b3", "B");
  r.Take();

  EXPECT_EQ(r.cache.RemoveWithConnectionId("nobody"), 0u);
  EXPECT_TRUE(r.Take().empty());

  EXPECT_EQ(r.cache.RemoveWithConnectionId("A"), 2u);
  // a1 held a slot: b2 takes it; b1 stays ready.
  EXPECT_EQ(r.Take(), (Events{"ready:b2"}));
  EXPECT_EQ(r.cache.Size(), 3u);
  ASSERT_NE(r.cache.RemoveWithMessageId("b1"), nullptr);
  EXPECT_EQ(r.Take(), (Events{"ready:b3"}));
}

// What the entries' texts hold is counted in all and by connection, and given
// back by each way an entry leaves; a connection whose entries all left is
// not kept.
TEST(MessageCache, CountsTheBytesItsEntriesHoldUntilTheyLeave) {
  CacheRecorder r(0, 100, 1);
  // 1 + 2 + 5 + 3 bytes, and 2 + 2 + 4 + 0.
  r.cache.Add("A", "a1", "bytes", "ctx");
  r.cache.Add("BB", "b1", "byte", "");
  // This ages only a1 and b1, so with time-out 100 and no retries they expire 50 later, while a2,
  // added after, is still held then.
  r.cache.Update(50);
  r.cache.Add("A", "a2", "more bytes", "context");  // 1 + 2 + 10 + 7
  EXPECT_EQ(r.cache.HeldBytes(), 11u + 8u + 20u);
  EXPECT_EQ(r.cache.HeldBytes("A"), 31u);
  EXPECT_EQ(r.cache.HeldBytes("BB"), 8u);
  EXPECT_EQ(r.cache.HeldBytes("nobody"), 0u);
  EXPECT_EQ(r.cache.ConnectionCount(), 2u);

  ASSERT_NE(r.cache.RemoveWithMessageId("a1"), nullptr);
  EXPECT_EQ(r.cache.HeldBytes(), 28u);
  EXPECT_EQ(r.cache.HeldBytes("A"), 20u);
  r.cache.Update(50);  // b1 expires
  EXPECT_EQ(r.cache.HeldBytes(), 20u);
  EXPECT_EQ(r.cache.HeldBytes("BB"), 0u);
  EXPECT_EQ(r.cache.ConnectionCount(), 1u);
  EXPECT_EQ(r.cache.RemoveWithConnectionId("A"), 1u);
  EXPECT_EQ(r.cache.HeldBytes(), 0u);
  EXPECT_EQ(r.cache.HeldBytes("A"), 0u);
  EXPECT_EQ(r.cache.ConnectionCount(), 0u);
  r.cache.Add("C", "c1", "bytes", "");
  ASSERT_NE(r.cache.RemoveWithMessageId("c1"), nullptr);
  EXPECT_EQ(r.cache.ConnectionCount(), 0u);
}

// Fire times of one entry aged in steps of 1 ms: time-outs at T, 3T, 6T ...
// (intervals T, 2T, 3T ...), the first R of them time-outs, the next an expiry.
TEST(MessageCache, TimingTableOverTimeoutAndRetries) {
  struct Case {
    std::int64_t ttl;
    int retries;
    std::vector<std::int64_t> timeouts;
    std::int64_t expiry;
  };
  // Each interval is T times the count of fires so far. For T=1000 and R=2 the time-outs come at
  // 1000 and 1000+2000=3000, and the expiry at 3000+3000=6000. With R=0 the first fire is already
  // the expiry.
  const Case cases[] = {
      {1000, 2, {1000, 3000}, 6000},
      {1000, 0, {}, 1000},
      {300, 1, {300}, 900},
      {7, 4, {7, 21, 42, 70}, 105},
  };
  for (const auto& c : cases) {
    CacheRecorder r(c.retries, c.ttl, 1);
    r.Add("m");
    r.Take();
    std::vector<std::int64_t> timeouts;
    std::int64_t expiry = -1;
    // The loop stops at the expiry, or 1000 steps past the expected one, so a missing expiry fails
    // the comparison instead of hanging.
    for (std::int64_t now = 1; now <= c.expiry + 1000 && expiry < 0; ++now) {
      r.cache.Update(1);
      for (const auto& event : r.Take()) {
        if (event == "timeout:m") {
          timeouts.push_back(now);
        } else if (event == "invalid:m") {
          expiry = now;
        } else {
          ADD_FAILURE() << event;
        }
      }
    }
    EXPECT_EQ(timeouts, c.timeouts) << "T=" << c.ttl << " R=" << c.retries;
    EXPECT_EQ(expiry, c.expiry) << "T=" << c.ttl << " R=" << c.retries;
    EXPECT_EQ(r.cache.Size(), 0u);
    ASSERT_FALSE(r.seen.empty());
    EXPECT_TRUE(r.seen.back()->IsExpired());
    EXPECT_EQ(r.seen.back()->RemainingRetries(), 0);
  }
}

TEST(MessageCache, HalfIntervalStepsFireInTheSecondSixthAndTwelfthCall) {
  CacheRecorder r(2, 1000, 1);
  r.Add("m");
  r.Take();
  std::vector<std::string> by_call;
  for (int call = 1; call <= 12; ++call) {
    // Steps of 500 against T=1000: fires fall at 1000, 3000 and 6000 elapsed, the ends of calls 2,
    // 6 and 12.
    r.cache.Update(500);
    for (const auto& event : r.Take()) {
      by_call.push_back(std::to_string(call) + " " + event);
    }
  }
  EXPECT_EQ(by_call, (Events{"2 timeout:m", "6 timeout:m", "12 invalid:m"}));
}

TEST(MessageCache, NonPositiveTimeoutOrNegativeRetriesNeverFire) {
  struct Case {
    std::int64_t ttl;
    int retries;
  };
  // A time-out of zero or below, or retries below zero, never fires: a hundred steps of a billion
  // leave the entry in place and removable.
  for (const auto& c : {Case{0, 2}, Case{-1000, 2}, Case{1000, -1}}) {
    CacheRecorder r(c.retries, c.ttl, 1);
    r.Add("m");
    r.Take();
    for (int i = 0; i < 100; ++i) {
      r.cache.Update(1'000'000'000);
    }
    EXPECT_TRUE(r.Take().empty()) << c.ttl << "/" << c.retries;
    EXPECT_EQ(r.cache.Size(), 1u);
    ASSERT_NE(r.cache.RemoveWithMessageId("m"), nullptr);
  }
}

TEST(MessageCache, UpdateByZeroFiresNothing) {
  CacheRecorder r(0, 1, 1);
  r.Add("m");
  r.Take();
  // Zero elapsed time leaves the remaining time at 1, one unit short of firing.
  r.cache.Update(0);
  EXPECT_TRUE(r.Take().empty());
  EXPECT_EQ(r.seen.back()->RemainingTtl(), 1);
}

TEST(MessageCache, WaitingEntriesAgeTimeOutAndAreReadiedLater) {
  CacheRecorder r(1, 100, 1);
  r.Add("a");
  r.Add("b");
  EXPECT_EQ(r.Take(), (Events{"ready:a"}));

  // Waiting entries age too: both reach the time-out of 100 in the same Update, in cache order.
  r.cache.Update(100);
  // Both time out, b while still waiting, and b keeps its place.
  EXPECT_EQ(r.Take(), (Events{"timeout:a", "timeout:b"}));
  EXPECT_FALSE(r.seen.back()->IsReady());

  ASSERT_NE(r.cache.RemoveWithMessageId("a"), nullptr);
  EXPECT_EQ(r.Take(), (Events{"ready:b"}));
}

TEST(MessageCache, AnExpiredReadyEntryReadiesItsSuccessorsBeforeItIsReported) {
  CacheRecorder r(0, 100, 1);
  r.Add("a");
  r.Add("b");
  r.Add("c");
  // a, b and c age 50 before d arrives, so d stays 50 younger than they are.
  r.cache.Update(50);
  r.Add("d");
  EXPECT_EQ(r.Take(), (Events{"ready:a"}));

  r.cache.Update(50);
  // a expires and readies b; b, now ready and as old, expires and readies c;
  // c likewise readies d; d is younger and stays.
  EXPECT_EQ(r.Take(), (Events{"ready:b", "invalid:a", "ready:c", "invalid:b", "ready:d", "invalid:c"}));
  EXPECT_EQ(r.cache.Size(), 1u);

  r.cache.Update(50);
  EXPECT_EQ(r.Take(), (Events{"invalid:d"}));
}

}  // namespace
}  // namespace vexa::proxy
