// Where the worker connects: paths with spaces in their argument form,
// paths that cannot be a socket address, and a peer it must refuse.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/e2e/Parent.h"

namespace e2e {
namespace {

struct SpacedPath {
  const char* name;
  // The path inside the test's folder, and how its argument ends.
  std::string relative;
  std::string argumentTail;
};

void PrintTo(const SpacedPath& c, std::ostream* out) {
  *out << c.relative;
}

class SpacedPathTest : public WorkerTest, public ::testing::WithParamInterface<SpacedPath> {};

TEST_P(SpacedPathTest, WorkerConnectsToThePathItsArgumentNames) {
  const SpacedPath& c = GetParam();
  ASSERT_TRUE(SocketArgument(dir.Path() + "/" + c.relative).ends_with(c.argumentTail));
  ListenAndStart(c.relative);
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->Next(), kRequest);
  connection->Close();
  EXPECT_EQ(worker->WaitExit(), 255);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SpacedPathTest,
    ::testing::Values(
        SpacedPath{"SpaceInFolderAndName", "a folder/worker sock", "/a//folder/worker//sock"},
        SpacedPath{"TwoSpaces", "two  spaces.sock", "/two////spaces.sock"},
        // A folder whose name ends in a space: " /" is written "///", which
        // the worker reads from the left as "//" then "/".
        SpacedPath{"SpaceBeforeSlash", "folder /worker.sock", "/folder///worker.sock"}),
    [](const auto& test) { return std::string(test.param.name); });

struct UnreachablePath {
  const char* name;
  // Prepares the path in `test`'s folder and gives it.
  std::function<std::string(WorkerTest&)> prepare;
};

void PrintTo(const UnreachablePath& c, std::ostream* out) {
  *out << c.name;
}

class UnreachablePathTest : public WorkerTest,
                            public ::testing::WithParamInterface<UnreachablePath> {};

TEST_P(UnreachablePathTest, WorkerQuitsWithMinusOne) {
  const auto start = Clock::now();
  StartWith(SocketArgument(GetParam().prepare(*this)));
  EXPECT_EQ(worker->WaitExit(), 255);
  EXPECT_LT(Clock::now() - start, kPromptly);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnreachablePathTest,
    ::testing::Values(
        UnreachablePath{"NothingThere",
                        [](WorkerTest& fixture) { return fixture.MakeFolders("absent.sock"); }},
        UnreachablePath{"RegularFile",
                        [](WorkerTest& fixture) {
                          std::string path = fixture.MakeFolders("file.sock");
                          std::ofstream(path) << "not a socket\n";
                          return path;
                        }},
        UnreachablePath{"Folder",
                        [](WorkerTest& fixture) { return fixture.MakeFolders("folder.sock/"); }},
        UnreachablePath{"SocketNotListening",
                        [](WorkerTest& fixture) {
                          std::string path = fixture.MakeFolders("idle.sock");
                          fixture.listening = BindOnly(path);
                          return path;
                        }}),
    [](const auto& test) { return std::string(test.param.name); });

// A listener at a path exactly as long as the address's path field, which
// holds it without a terminating NUL: where a too-long path copied into the
// whole field would lead.
rt::Fd ListenFillingTheAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_EQ(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, sizeof address.sun_path);
  rt::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid() ||
      bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
      listen(fd.Get(), 8) < 0) {
    ADD_FAILURE() << "listen(" << path << "): " << std::strerror(errno);
    return rt::Fd();
  }
  return fd;
}

struct TooLongPath {
  const char* name;
  size_t length;
};

void PrintTo(const TooLongPath& c, std::ostream* out) {
  *out << c.length;
}

class TooLongPathTest : public WorkerTest, public ::testing::WithParamInterface<TooLongPath> {};

// A path longer than an address holds with its terminating NUL is refused
// whole: cut to what fits, it would name another socket, and one listens at
// each place a cut would lead to.
TEST_P(TooLongPathTest, IsRefusedNotCutShortToAnotherSocket) {
  constexpr size_t kField = sizeof sockaddr_un{}.sun_path;
  const std::string path =
      dir.Path() + "/" + std::string(GetParam().length - dir.Path().size() - 1, 'p');
  ASSERT_EQ(path.size(), GetParam().length);
  listening = Listen(path.substr(0, kField - 1));
  ASSERT_TRUE(listening.Valid());
  rt::Fd filling;
  if (path.size() > kField) {
    filling = ListenFillingTheAddress(path.substr(0, kField));
    ASSERT_TRUE(filling.Valid());
  }
  const auto start = Clock::now();
  StartWith(path);
  EXPECT_EQ(worker->WaitExit(), 255);
  EXPECT_LT(Clock::now() - start, kPromptly);
  EXPECT_FALSE(Accept(200ms)) << "the worker connected to the path cut to " << kField - 1
                              << " characters";
  if (filling.Valid()) {
    pollfd item{filling.Get(), POLLIN, 0};
    EXPECT_EQ(poll(&item, 1, 0), 0)
        << "the worker connected to the path cut to " << kField << " characters";
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, TooLongPathTest,
                         ::testing::Values(TooLongPath{"AsLongAsTheField", 108},
                                           TooLongPath{"OneLonger", 109},
                                           TooLongPath{"FarLonger", 200}),
                         [](const auto& test) { return std::string(test.param.name); });

using SocketPathTest = WorkerTest;

// A child process that ends when the test does.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// Reads exactly `size` bytes from `fd` within `timeout`.
bool ReadExactly(int fd, void* out, size_t size, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    pollfd item{fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || poll(&item, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The parent here is a child process that listens as user 65534 and sends
// a job as soon as it accepts: the worker, run as root, must send it
// nothing, run nothing and quit.
TEST_F(SocketPathTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the parent as another user";
  const std::string path = dir.Path() + "/worker.sock";
  const std::string marker = dir.Path() + "/marker";
  const std::string job = Frame("JRUN", "touch " + ShellQuote(marker));
  rt::Fd bound = BindOnly(path);
  ASSERT_TRUE(bound.Valid());
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  rt::Fd reading(report[0]);
  rt::Fd writing(report[1]);
  Child child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    // The credentials a connecting peer sees are the ones of listen().
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
        listen(bound.Get(), 1) != 0 || write(writing.Get(), "L", 1) != 1) {
      _exit(3);
    }
    // Reports how many bytes the worker sent, -1 when it did not connect.
    int64_t received = -1;
    pollfd item{bound.Get(), POLLIN, 0};
    if (poll(&item, 1, 10000) == 1) {
      const int connection = accept(bound.Get(), nullptr, nullptr);
      received = 0;
      // Written at once, before the worker has had a chance to look at
      // its peer; a worker that refuses has maybe closed already.
      [[maybe_unused]] const ssize_t sent =
          send(connection, job.data(), job.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      char buffer[256];
      pollfd data{connection, POLLIN, 0};
      while (poll(&data, 1, 10000) == 1) {
        const ssize_t n = read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        received += n;
      }
    }
    _exit(write(writing.Get(), &received, sizeof received) == sizeof received ? 0 : 4);
  }
  writing.Reset();
  bound.Reset();
  char ready = 0;
  ASSERT_TRUE(ReadExactly(reading.Get(), &ready, 1, kTimeout)) << "the parent did not start";
  StartWith(SocketArgument(path));
  EXPECT_EQ(worker->WaitExit(), 255);
  int64_t received = -2;
  ASSERT_TRUE(ReadExactly(reading.Get(), &received, sizeof received, kTimeout));
  EXPECT_EQ(received, 0) << "-1: the worker never connected";
  // Watched for a while after the worker has gone: a job it had started
  // would have had ample time.
  const auto until = Clock::now() + 2s;
  while (access(marker.c_str(), F_OK) != 0 && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the job sent by the refused peer ran";
}

}  // namespace
}  // namespace e2e
