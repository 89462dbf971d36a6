// The road of an exception that nobody handled, reached through the test
// seam of vintrel-faulty: the worker reports the most recent job's text and
// stays until the parent closes.

#include <string>

#include "tests/e2e/Parent.h"

namespace e2e {
namespace {

class FaultTest : public WorkerTest {
 protected:
  void StartFaulty(const std::string& point) {
    StartOptions options;
    options.exe = VINTREL_FAULTY_EXE;
    options.extra = {point};
    ListenAndStart("worker.sock", options);
  }
};

TEST_F(FaultTest, RaisedOnceConnectedReportsAnEmptyJobText) {
  StartFaulty("connected");
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->Next(), kRequest);
  EXPECT_EQ(connection->Next(), std::string("PMWK"
                                            "ERRR"
                                            "\0\0\0\0\0\0\0\0",
                                            16));
  ExpectStaysUntilClosed(*connection);
  EXPECT_EQ(connection->Transcript(), kRequest + Frame("ERRR", ""));
}

TEST_F(FaultTest, RaisedAfterAJobReportsThatJob) {
  StartFaulty("after:echo two");
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);
  EXPECT_EQ(Run(*connection, "echo one"), Frame("CPLT", "SUCCESS"));
  EXPECT_EQ(Run(*connection, "echo two"), Frame("CPLT", "SUCCESS"));
  EXPECT_EQ(connection->Next(), Frame("ERRR", "echo two"));
  ExpectStaysUntilClosed(*connection);
}

// The report comes while the job runs; the job still ends with its verdict.
TEST_F(FaultTest, RaisedDuringAJobReportsItAndTheJobStillCompletes) {
  StartFaulty("during:sleep 1; echo late");
  const auto connection = Accept();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->Next(), kRequest);
  EXPECT_EQ(Run(*connection, "sleep 1; echo late"), Frame("ERRR", "sleep 1; echo late"));
  EXPECT_EQ(connection->Next(), Frame("CPLT", "SUCCESS"));
  ExpectStaysUntilClosed(*connection);
}

// A failure of the runtime's own start, before any connection: one line on
// stderr, the finalizers and exit status 255, never an abort; nobody is
// connected to or sent anything.
TEST_F(FaultTest, RaisedDuringTheRuntimesStartEndsWithOneLineAnd255) {
  StartOptions options;
  options.exe = VINTREL_FAULTY_EXE;
  options.extra = {"start"};
  options.prelude = "exec 2>" + ShellQuote(StderrPath()) + "; exec ";
  ListenAndStart("worker.sock", options);
  EXPECT_EQ(worker->WaitExit(), 255);
  EXPECT_EQ(Accept(0s), nullptr);
  EXPECT_EQ(WorkerSaid(),
            "vintrel: unhandled IOException: fault raised by the test seam at start (error 24)\n");
}

}  // namespace
}  // namespace e2e
