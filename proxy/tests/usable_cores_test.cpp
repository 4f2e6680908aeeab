#include "platform/linux/usable_cores.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

namespace vexa::proxy::platform {
namespace {

// A thread confined to one core, as `taskset -c 0` confines a program, is
// told one core however many the machine has.
TEST(UsableCoresTest, TellsTheCoresOfTheAffinityNotOfTheMachine) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) {
    ++first;
  }
  UsableCores confined;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    confined = ReadUsableCores();
  }).join();
  EXPECT_EQ(confined.error, 0);
  EXPECT_EQ(confined.count, 1);
  // The test's own thread keeps all of its cores.
  EXPECT_EQ(ReadUsableCores().count, CPU_COUNT(&allowed));
}

}  // namespace
}  // namespace vexa::proxy::platform
