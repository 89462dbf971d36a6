// The conversation between a parent and one worker: the request, the
// verdicts, and how the worker reads the parent's bytes.

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Parent.h"

namespace e2e {
namespace {

using ProtocolTest = WorkerTest;

TEST_F(ProtocolTest, RequestIsTheFirstAndOnlyMessageBeforeAJob) {
  ListenAndStart();
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Next());
  EXPECT_TRUE(connection->Quiet(500ms));
  EXPECT_EQ(connection->Transcript(), std::string("PMWK"
                                                  "RQST"
                                                  "\0\0\0\0\0\0\0\0",
                                                  16));
}

struct JobCase {
  std::string job;
  std::string verdict;
};

// Sent one at a time, each after the previous verdict, to one worker.
std::vector<JobCase> Jobs() {
  return {
      {"true", "SUCCESS"},
      {"echo hi", "SUCCESS"},
      {"printf 'a\\n'; exit 3", "FAILED\na\n"},
      {"exit 1", "FAILED\n"},
      {"echo err >&2; exit 2", "FAILED\nerr\n"},
      // stdout and stderr on one pipe, in the order written.
      {"echo out; echo err >&2; echo out2; exit 4", "FAILED\nout\nerr\nout2\n"},
      // The whole text is one command line, newlines included.
      {"echo one\necho two\nexit 5", "FAILED\none\ntwo\n"},
      // The output's bytes pass unchanged, NUL and non-UTF-8 included.
      {"printf 'x\\000\\303\\251\\377'; exit 6", std::string("FAILED\nx\0\xc3\xa9\xff", 12)},
      // A verdict whose length needs three bytes of the length field.
      {"head -c 300000 /dev/zero | tr '\\0' z; exit 7", "FAILED\n" + std::string(300000, 'z')},
      // A text that begins like an option is still the command line.
      {"-v 2>/dev/null; exit 8", "FAILED\n"},
      // Longer than one argument may be.
      {": " + std::string(200000, 'x') + "; echo long; exit 9", "FAILED\nlong\n"},
      {"echo still running normally", "SUCCESS"},
  };
}

TEST_F(ProtocolTest, VerdictsOfJobsThatSucceedFailAndPrint) {
  ListenAndStart();
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);
  for (const JobCase& c : Jobs()) {
    SCOPED_TRACE(c.job.substr(0, 60));
    const auto reply = Run(*connection, c.job);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(*reply == Frame("CPLT", c.verdict))
        << "got " << reply->size() << " bytes: " << reply->substr(0, 200);
  }
}

// Signal dispositions the worker inherits do not change its verdicts: with
// SIGCHLD ignored the kernel would reap the commands' shells itself and take
// their exit codes along; with SIGPIPE ignored a pipeline would run on.
TEST_F(ProtocolTest, InheritedIgnoredSignalsDoNotChangeVerdicts) {
  StartOptions options;
  options.prelude = "exec env --ignore-signal=CHLD --ignore-signal=PIPE ";
  ListenAndStart("worker.sock", options);
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);
  EXPECT_EQ(Run(*connection, "echo out; exit 3"), Frame("CPLT", "FAILED\nout\n"));
  EXPECT_EQ(Run(*connection, "true"), Frame("CPLT", "SUCCESS"));
  // A shell that sends itself SIGPIPE dies of it: 128 + 13.
  EXPECT_EQ(Run(*connection, "sh -c 'kill -PIPE $$'; echo $?; exit 1"),
            Frame("CPLT", "FAILED\n141\n"));
}

TEST_F(ProtocolTest, EmptyJobGetsNoReplyAndTheNextJobRuns) {
  ListenAndStart();
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);
  ASSERT_TRUE(connection->Send(Frame("JRUN", "")));
  EXPECT_TRUE(connection->Quiet(500ms));
  EXPECT_EQ(Run(*connection, "echo after; exit 1"), Frame("CPLT", "FAILED\nafter\n"));
}

TEST_F(ProtocolTest, ReadsWholeMessagesHoweverTheyArrive) {
  ListenAndStart();
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);

  // One byte at a time.
  ASSERT_TRUE(connection->SendBytewise(Frame("JRUN", "echo split; exit 1")));
  EXPECT_EQ(connection->Next(), Frame("CPLT", "FAILED\nsplit\n"));
  // Four bytes that are not the magic are dropped.
  ASSERT_TRUE(connection->Send("junk" + Frame("JRUN", "echo behind; exit 1")));
  EXPECT_EQ(connection->Next(), Frame("CPLT", "FAILED\nbehind\n"));
  // Four bytes at a time: a magic that does not start at a multiple of four
  // is garbage too.
  ASSERT_TRUE(connection->Send("xxPMWKyy" + Frame("JRUN", "echo aligned; exit 1")));
  EXPECT_EQ(connection->Next(), Frame("CPLT", "FAILED\naligned\n"));
  // Both at once.
  ASSERT_TRUE(connection->SendBytewise("JUNK" + Frame("JRUN", "echo both; exit 1")));
  EXPECT_EQ(connection->Next(), Frame("CPLT", "FAILED\nboth\n"));
}

// Jobs that arrive while one runs wait for it and then run in order: each
// sees the mark of the one before it.
TEST_F(ProtocolTest, JobsThatArriveWhileOneRunsRunAfterItInOrder) {
  ListenAndStart();
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);
  const std::string a = ShellQuote(dir.Path() + "/a.done");
  const std::string b = ShellQuote(dir.Path() + "/b.done");
  ASSERT_TRUE(connection->Send(Frame("JRUN", "sleep 0.5; echo a; touch " + a + "; exit 1")));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(connection->Send(
      Frame("JRUN", "test -e " + a + " && echo b-after-a; touch " + b + "; exit 1") +
      Frame("JRUN", "test -e " + b + " && echo c-after-b; exit 1")));
  EXPECT_EQ(connection->Next(), Frame("CPLT", "FAILED\na\n"));
  EXPECT_EQ(connection->Next(), Frame("CPLT", "FAILED\nb-after-a\n"));
  EXPECT_EQ(connection->Next(), Frame("CPLT", "FAILED\nc-after-b\n"));
}

// A job that raises is reported with its text, and the worker stays until
// the parent closes.
//
// The first job raises at once: a text with a NUL byte cannot be one command
// line. The second cannot be started, as the worker runs under the tightest
// limit on open descriptors under which it still asks for a job. Once
// connected it holds 0, 1, 2, its signalfd and the socket, so it asks under
// "ulimit -n 5", and a job's output pipe alone needs two more. Under the
// address sanitizer the worker needs two spare descriptors while it starts:
// the undefined-behaviour checks make a pipe to test memory the first time
// they meet a type. That puts the limit at 7, where a job still does not fit
// (its pipe and a pidfd), and it is why the NUL job comes first: its
// exception, raised with descriptors to spare, makes the checks meet the
// exception types, so that they need no pipe when the second job raises.
TEST_F(ProtocolTest, JobsThatRaiseGetAnErrorCarryingTheirText) {
  // Each try's stderr goes to a file: the sanitizers report the tries that
  // are too tight.
  const auto errors = [&](int limit) { return dir.Path() + "/stderr" + std::to_string(limit); };
  std::unique_ptr<Connection> connection;
  int limit = 5;
  for (; limit <= 8; ++limit) {
    StartOptions options;
    options.prelude =
        "exec 2>" + ShellQuote(errors(limit)) + "; ulimit -n " + std::to_string(limit) + "; ";
    ListenAndStart("worker" + std::to_string(limit) + ".sock", options);
    connection = Accept();
    if (connection && connection->Next() == kRequest) break;
    connection.reset();
  }
  ASSERT_TRUE(connection) << "the worker asks for a job under no limit up to 8";
  std::cout << "tightest descriptor limit for the worker to ask for a job: " << limit << "\n";
  const std::string nul("echo a\0b", 8);
  EXPECT_EQ(Run(*connection, nul), Frame("ERRR", nul));
  EXPECT_EQ(Run(*connection, "echo never shown"), Frame("ERRR", "echo never shown"));
  ExpectStaysUntilClosed(*connection);
  if (HasFailure()) std::cout << "the worker's stderr:\n" << ReadFile(errors(limit));
}

}  // namespace
}  // namespace e2e
