// Faults on the connection itself: a parent that ends it part-way through a
// message, that sends bytes that are no job, that reads a large verdict a
// byte at a time or stops reading it. Each case checks that the verdicts
// that were due arrive whole and in order, that nothing else runs, and that
// the worker leaves nothing behind.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tests/e2e/Parent.h"

namespace e2e {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// `bytes` around `at`, printable, for a failure message.
std::string Excerpt(const std::string& bytes, size_t at) {
  const size_t from = at < 16 ? 0 : at - 16;
  std::string out;
  for (size_t i = from; i < std::min(bytes.size(), at + 16); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (i == at) out += "[>]";
    if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::array<char, 5> hex{};
      std::snprintf(hex.data(), hex.size(), "\\x%02x", c);
      out += hex.data();
    }
  }
  return out;
}

// "" when `got` is `expected`; else where they first differ. Verdicts here
// run to 50 MB, which a plain comparison would print whole.
std::string Difference(const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  const auto mismatch = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  const auto at = static_cast<size_t>(mismatch.first - got.begin());
  return "first difference at byte " + std::to_string(at) + " of " + std::to_string(got.size()) +
         " received, " + std::to_string(expected.size()) + " expected: got \"" + Excerpt(got, at) +
         "\", expected \"" + Excerpt(expected, at) + "\"";
}

// `size` bytes (a multiple of four) that the reader drops four at a time:
// no step of four is the magic, though near misses are, and the magic
// itself lies across two steps at each of the other three offsets.
std::string Garbage(size_t size) {
  static const std::array<std::string, 16> kSteps = {"PMWX",
                                                     std::string("PMW\0", 4),
                                                     "PMWk",
                                                     "pMWK",
                                                     "xxPM",
                                                     "WKyy",
                                                     "xPMW",
                                                     "Kabc",
                                                     "zzzP",
                                                     "MWKz",
                                                     "JRUN",
                                                     "\xff\xff\xff\xff",
                                                     std::string("\0\0\0\0", 4),
                                                     "PMWJ",
                                                     std::string("RUN\0", 4),
                                                     "PMW\xcb"};
  std::string bytes;
  bytes.reserve(size);
  for (size_t i = 0; bytes.size() < size; ++i) bytes += kSteps[i % kSteps.size()];
  bytes.resize(size);
  return bytes;
}

// The largest address space `pid` has had, in KiB: room made for a
// message shows there whether or not it was ever written to.
uint64_t PeakKiB(pid_t pid) {
  const std::string value = StatusField(pid, "VmPeak");
  if (value.empty()) ADD_FAILURE() << "no VmPeak for " << pid;
  return value.empty() ? 0 : std::stoull(value);
}

class ConnectionFaultTest : public WorkerTest {
 protected:
  // Starts the worker, takes its request and notes what it holds.
  // The worker's stderr goes to a file: the parent ending the connection,
  // whenever it does, is the normal end of a worker, which says nothing.
  void Connect() {
    StartOptions options;
    options.prelude = "exec 2>" + ShellQuote(StderrPath()) + "; ";
    ListenAndStart("worker.sock", options);
    connection = Accept();
    ASSERT_TRUE(connection);
    ASSERT_EQ(connection->Next(), kRequest);
    left.emplace(connection->PeerPid());
    expected = kRequest;
  }

  // Runs an ordinary failing job, whose verdict names it.
  void RunOrdinary(const std::string& name) {
    const std::string verdict = Frame("CPLT", "FAILED\n" + name + "\n");
    EXPECT_EQ(Run(*connection, "echo " + name + "; exit 1"), verdict);
    expected += verdict;
  }

  std::unique_ptr<Connection> connection;
  std::optional<LeftBehind> left;
  // Every byte the worker should have sent so far.
  std::string expected;
};

struct Sent {
  const char* name;
  // The bytes the parent sends, given a whole JRUN of a job that makes a
  // marker file.
  std::function<std::string(const std::string& markerJob)> bytes;
  // Whether the marker job runs; when not, nothing runs or is sent until the
  // parent closes.
  bool runs = false;
};

void PrintTo(const Sent& c, std::ostream* out) {
  *out << c.name;
}

// The first `count` bytes of the marker job's message.
std::function<std::string(const std::string&)> Cut(size_t count) {
  return [count](const std::string& markerJob) { return markerJob.substr(0, count); };
}

// A JRUN header announcing `length`, then the marker job's whole message,
// which becomes part of a payload that never completes. The bytes between
// put that message where a reader that took 16 + L, wrapped round, for the
// size would look for the next magic.
std::function<std::string(const std::string&)> Announcing(uint64_t length) {
  return [length](const std::string& markerJob) {
    return Header("JRUN", length) + std::string(length % 4, '\0') + markerJob;
  };
}

class SentBytesTest : public ConnectionFaultTest, public ::testing::WithParamInterface<Sent> {};

// An ordinary job first; then the row's bytes; then the parent closes. Only
// a whole job runs, the worker neither keeps garbage nor makes room for what
// a header announces, and it ends with -1 at once when closed.
TEST_P(SentBytesTest, OnlyWholeJobsRunAndTheWorkerEndsWhenClosed) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  RunOrdinary("before");
  const uint64_t before = PeakKiB(connection->PeerPid());
  const std::string marker = dir.Path() + "/marker";
  // 100 bytes of job text: the header of its message announces 100.
  std::string job = "touch " + ShellQuote(marker) + " && echo made; exit 3";
  ASSERT_LE(job.size(), 100U);
  job.resize(100, ' ');
  ASSERT_TRUE(connection->Send(GetParam().bytes(Frame("JRUN", job))));
  if (GetParam().runs) {
    const std::string verdict = Frame("CPLT", "FAILED\nmade\n");
    EXPECT_EQ(connection->Next(), verdict);
    expected += verdict;
    RunOrdinary("after");
  } else {
    EXPECT_TRUE(connection->Quiet(500ms));
  }
  EXPECT_EQ(access(marker.c_str(), F_OK) == 0, GetParam().runs) << "whether the marker job ran";
  // Less than the 64 MiB of garbage, far less than the lengths announced:
  // what is dropped is not kept, what has not come is not made room for.
  const uint64_t gained = PeakKiB(connection->PeerPid()) - before;
  EXPECT_LT(gained, 48 * kKiB) << "KiB of address space gained";
  EXPECT_EQ(left->Clean(), "");
  ExpectStaysUntilClosed(*connection);
  EXPECT_EQ(Difference(connection->Transcript(), expected), "");
  EXPECT_EQ(left->Clean(), "");
  EXPECT_EQ(access(marker.c_str(), F_OK) == 0, GetParam().runs);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SentBytesTest,
    ::testing::Values(
        // The connection ends inside the marker job's message, which must not
        // run: 16 header bytes and 100 of job text.
        Sent{"EndsInsideTheMagic", Cut(2)}, Sent{"EndsInsideTheCode", Cut(6)},
        Sent{"EndsInsideTheLength", Cut(12)}, Sent{"EndsRightAfterTheHeader", Cut(16)},
        Sent{"EndsTenBytesIntoAHundred", Cut(26)}, Sent{"EndsOneByteShort", Cut(115)},
        // Garbage is dropped however much of it comes: the job behind it runs.
        Sent{"AfterGarbageOf64MiB",
             [](const std::string& markerJob) { return Garbage(64 * kMiB) + markerJob; }, true},
        // Lengths no payload reaches; in the last three, 16 + L wraps round
        // to 0, 8 and 15, less than the header itself.
        Sent{"LengthOfOneGiB", Announcing(uint64_t{1} << 30)},
        Sent{"LengthTwoToThe63", Announcing(uint64_t{1} << 63)},
        Sent{"LengthWrappingToZero", Announcing(~uint64_t{0} - 15)},
        Sent{"LengthWrappingToEight", Announcing(~uint64_t{0} - 7)},
        Sent{"LengthAllOnes", Announcing(~uint64_t{0})}),
    [](const auto& test) { return std::string(test.param.name); });

struct LargeRead {
  const char* name;
  // Bytes taken in each recv call.
  size_t perCall;
  // Bytes of the verdict read before the parent closes; 0: all of it, and
  // the parent carries on with the next job.
  size_t closeAfter;
};

void PrintTo(const LargeRead& c, std::ostream* out) {
  *out << c.name;
}

constexpr size_t kLargeOutput = 50'000'000;

// What `seq` prints, cut to `size` bytes.
std::string Counting(size_t size) {
  std::string out;
  out.reserve(size + 16);
  for (uint64_t i = 1; out.size() < size; ++i) {
    out += std::to_string(i);
    out += '\n';
  }
  out.resize(size);
  return out;
}

class LargeVerdictTest : public ConnectionFaultTest,
                         public ::testing::WithParamInterface<LargeRead> {};

// The worker writes a 50 MB verdict through a receive buffer of 4 KiB to a
// parent that takes it in small reads: every byte arrives in order, or,
// when the parent closes part-way, the worker ends with -1 at once.
TEST_P(LargeVerdictTest, ArrivesWholeOrEndsTheWorkerWhenClosed) {
  const LargeRead& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Connect());
  const int asked = 4096;
  ASSERT_EQ(setsockopt(connection->Fd(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked), 0);
  int got = 0;
  socklen_t size = sizeof got;
  ASSERT_EQ(getsockopt(connection->Fd(), SOL_SOCKET, SO_RCVBUF, &got, &size), 0);
  std::cout << "receive buffer: asked for " << asked << " bytes, got " << got << "\n";
  EXPECT_LT(got, 64 * 1024) << "the receive buffer kept its default size";
  RunOrdinary("before");
  const std::string verdict = Frame("CPLT", "FAILED\n" + Counting(kLargeOutput));
  ASSERT_TRUE(connection->Send(
      Frame("JRUN", "seq 10000000 | head -c " + std::to_string(kLargeOutput) + "; exit 1")));
  const auto start = Clock::now();
  if (c.closeAfter == 0) {
    ASSERT_TRUE(connection->Receive(verdict.size(), c.perCall));
    const std::chrono::duration<double> took = Clock::now() - start;
    std::cout << "read " << verdict.size() << " bytes " << c.perCall << " per call in "
              << took.count() << " s\n";
    RecordProperty("ReadSeconds", std::to_string(took.count()));
    expected += verdict;
    EXPECT_TRUE(connection->Next(0ms) == verdict) << "the verdict is not one whole message";
    RunOrdinary("after");
    EXPECT_EQ(left->Clean(), "");
    ExpectStaysUntilClosed(*connection);
  } else {
    ASSERT_TRUE(connection->Receive(c.closeAfter, c.perCall));
    expected += verdict.substr(0, c.closeAfter);
    // The worker is still writing the rest.
    EXPECT_EQ(left->Clean(), "");
    EXPECT_TRUE(worker->Running());
    const auto closed = Clock::now();
    connection->Close();
    EXPECT_EQ(worker->WaitExit(), 255);
    EXPECT_LT(Clock::now() - closed, kPromptly);
  }
  EXPECT_EQ(Difference(connection->Transcript(), expected), "");
  EXPECT_EQ(left->Clean(), "");
  EXPECT_EQ(WorkerSaid(), "");
}

INSTANTIATE_TEST_SUITE_P(Reads, LargeVerdictTest,
                         ::testing::Values(LargeRead{"OneByteAtATime", 1, 0},
                                           LargeRead{"ClosedAfterOneMiB", 64 * kKiB, kMiB}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace e2e
