#include "platform/Fiber.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/EventLoop.h"
#include "platform/Fd.h"
#include "platform/RuntimeException.h"

namespace rt {
namespace {

// Turns the event loop on the main fiber until `fiber` has ended.
void TurnUntilEnded(const Fiber& fiber) {
  for (int i = 0; i < 1000 && fiber.IsRunning(); ++i) {
    eventloop::Pass();
    YieldBaton();
  }
}

TEST(FiberTest, TheBatonPassesOnlyAtYields) {
  std::string order;
  Fiber fiber;
  fiber.Start([&] {
    order += "a";
    YieldBaton();
    order += "c";
  });
  EXPECT_TRUE(fiber.IsRunning());
  EXPECT_EQ(order, "");  // a started fiber runs at the next yield, not before
  YieldBaton();
  order += "b";
  YieldBaton();
  EXPECT_EQ(order, "abc");
  EXPECT_FALSE(fiber.IsRunning());
  // A fiber whose body has ended starts again from the top.
  fiber.Start([&] { order += "d"; });
  YieldBaton();
  EXPECT_EQ(order, "abcd");
}

TEST(FiberTest, StartingARunningFiberRaises) {
  Fiber fiber;
  fiber.Start([] { YieldBaton(); });
  EXPECT_THROW(fiber.Start([] {}), ThreadAlreadyRunningException);
  TurnUntilEnded(fiber);
}

TEST(FiberTest, AParkedFiberResumesWhenItsDescriptorIsReady) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  int result = -1;
  Fiber fiber;
  fiber.Start([&] {
    pollfd item{readEnd.Get(), POLLIN, 0};
    result = WaitFor({&item, 1}, std::nullopt);
  });
  YieldBaton();  // the fiber parks and hands the baton back
  EXPECT_TRUE(fiber.IsRunning());
  YieldBaton();  // a parked fiber does not run at a yield
  EXPECT_EQ(result, -1);
  ASSERT_EQ(write(writeEnd.Get(), "x", 1), 1);
  TurnUntilEnded(fiber);
  EXPECT_EQ(result, 1);
}

TEST(FiberTest, AParkedFiberResumesAtItsDeadline) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  int result = -1;
  Fiber fiber;
  fiber.Start([&] {
    pollfd item{readEnd.Get(), POLLIN, 0};
    result = WaitFor({&item, 1}, Clock::now() + std::chrono::milliseconds(20));
  });
  TurnUntilEnded(fiber);
  EXPECT_EQ(result, 0);
}

TEST(FiberTest, ExceptionsStayOnTheirOwnFiber) {
  std::string seen;
  Fiber fiber;
  fiber.Start([&] {
    try {
      YieldBaton();
      throw NilObjectException("inside", 1);
    } catch (const RuntimeException& e) {
      seen = e.Message();
    }
  });
  try {
    throw OutOfBoundsException("outside", 2);
  } catch (const RuntimeException&) {
    YieldBaton();  // the fiber runs up to its own yield
  }
  YieldBaton();
  EXPECT_EQ(seen, "inside");
}

}  // namespace
}  // namespace rt
