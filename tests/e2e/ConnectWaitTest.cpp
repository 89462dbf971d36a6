// A parent that has not accepted yet: its listener's queue is full, so the
// worker's connect can neither complete nor fail. The worker must keep
// trying without blocking its event loop: a termination signal ends it at
// once, room in the queue lets it connect and ask for its one job, and a
// listener that goes away ends it like any connection that cannot be made.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Parent.h"

namespace e2e {
namespace {

// What the parent does once the worker has waited a while.
enum class Then { kTerminate, kMakeRoom, kCloseListener };

struct WaitCase {
  const char* name;
  Then then;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
  *out << c.name;
}

class ConnectWaitTest : public WorkerTest, public ::testing::WithParamInterface<WaitCase> {
 protected:
  // Listens with a queue of one and fills it, then starts the worker; its
  // stderr goes to a file, and `exec` makes the shell's pid the worker's.
  void StartAgainstAFullQueue() {
    const std::string path = dir.Path() + "/worker.sock";
    listening = Listen(path, 0);
    ASSERT_TRUE(listening.Valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    for (;;) {
      rt::Fd filler(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      ASSERT_TRUE(filler.Valid());
      if (connect(filler.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
        break;
      }
      fillers.push_back(std::move(filler));
    }
    ASSERT_FALSE(fillers.empty());
    StartOptions options;
    options.prelude = "exec 2>" + ShellQuote(StderrPath()) + "; exec ";
    StartWith(SocketArgument(path), options);
  }

  // The parent accepts the connections queued before the worker's.
  void TakeFillers() {
    for (size_t i = 0; i < fillers.size(); ++i) {
      const rt::Fd taken(accept4(listening.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(taken.Valid()) << std::strerror(errno);
    }
  }

  std::vector<rt::Fd> fillers;
};

TEST_P(ConnectWaitTest, WorkerWaitsInItsLoopUntilSignalRoomOrFailure) {
  StartAgainstAFullQueue();
  // Long enough for the tries to reach their longest interval.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(worker->Running());
  const pid_t pid = worker->Pid();
  EXPECT_EQ(ProcessState(pid), 'S');
  LeftBehind left(pid);

  switch (GetParam().then) {
    case Then::kTerminate: {
      const auto start = Clock::now();
      ASSERT_EQ(kill(pid, SIGTERM), 0);
      EXPECT_EQ(worker->WaitExit(), 255);
      EXPECT_LT(Clock::now() - start, 500ms);
      // Behind the connections already queued, the worker left none.
      TakeFillers();
      pollfd queue{listening.Get(), POLLIN, 0};
      EXPECT_EQ(poll(&queue, 1, 0), 0);
      break;
    }
    case Then::kMakeRoom: {
      TakeFillers();
      const auto connection = Accept();
      ASSERT_TRUE(connection);
      EXPECT_EQ(connection->PeerPid(), pid);
      EXPECT_EQ(connection->Next(), kRequest);
      EXPECT_EQ(Run(*connection, "echo ran"), Frame("CPLT", "SUCCESS"));
      EXPECT_TRUE(connection->Quiet());
      EXPECT_EQ(connection->Transcript(), kRequest + Frame("CPLT", "SUCCESS"));
      // The tries left no descriptor behind.
      EXPECT_EQ(left.Clean(), "");
      ExpectStaysUntilClosed(*connection);
      break;
    }
    case Then::kCloseListener: {
      listening.Reset();
      fillers.clear();
      EXPECT_EQ(worker->WaitExit(), 255);
      break;
    }
  }
  EXPECT_EQ(left.Clean(), "");
  EXPECT_EQ(WorkerSaid(), "");
}

INSTANTIATE_TEST_SUITE_P(FullQueue, ConnectWaitTest,
                         ::testing::Values(WaitCase{"SigtermEndsTheWait", Then::kTerminate},
                                           WaitCase{"RoomLetsItConnectOnce", Then::kMakeRoom},
                                           WaitCase{"ClosedListenerEndsIt", Then::kCloseListener}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace e2e
