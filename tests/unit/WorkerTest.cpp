/*
 * Exercises the worker base class and the job handler built on it without a parent application, so
 * state, event dispatch and reports are checked on objects that have no connection. Raising an
 * event goes through a class record, so the tests use one class with a throwing handler and one
 * with no handler at all. A separate table of cases checks how a socket path is decoded from a
 * command-line argument.
 */
#include "worker/Worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "RuntimeFixture.h"
#include "jobs/vintrel.h"
#include "worker/WorkerAppController.h"

namespace {

using WorkerTest = RuntimeFixture;

// A worker whose JobRun handler raises.
class RaisingWorker : public rt::Worker {
 public:
  static rt::String Raise(rt::Object& /*self*/, const rt::String& /*text*/) {
    throw rt::TypeMismatchException("the handler failed", 7);
  }
  // Listing an event is not the same as handling it: the first four entries have an empty handler,
  // and JobRun alone leads to Raise.
  static constexpr rt::EventRecord kEvents[] = {
      {"Error", {}},
      {"JobCompleted", {}},
      {"JobProgressed", {}},
      {"JobRequested", {}},
      {"JobRun", rt::TextEventHandler{&Raise}},
  };
  static constexpr rt::ClassRecord kRecord = {
      "RaisingWorker", &Worker::kRecord, {}, kEvents, {}, {}};
  // Without this override, RaiseJobRun would not find the table above and nothing would be thrown.
  const rt::ClassRecord& Record() const override { return kRecord; }
};

TEST_F(WorkerTest, ANewJobHandlerHasTheDefaults) {
  const auto w = std::make_shared<jobs::vintrel>();
  EXPECT_EQ(w->CommController, nullptr);
  EXPECT_TRUE(w->mJobDetails.Empty());
  EXPECT_FALSE(w->Quitting);
  EXPECT_FALSE(w->UseLogging);
  EXPECT_FALSE(w->DebugBuild);
  EXPECT_EQ(w->CorePercent(), 50);
  EXPECT_EQ(w->MaximumCoreCount(), 4);
  EXPECT_TRUE(w->UUID.Empty());
  EXPECT_TRUE(w->ID.Empty());
  EXPECT_TRUE(w->AppControllers.empty());
  EXPECT_EQ(w->LastAppID, 0);
  EXPECT_EQ(w->Create(), nullptr);
}

TEST_F(WorkerTest, TheClassRecordsHaveTheirShape) {
  const rt::ClassRecord& r = jobs::vintrel::kRecord;
  EXPECT_EQ(r.name, "vintrel");
  EXPECT_EQ(r.super, &rt::Worker::kRecord);
  EXPECT_EQ(r.methods.size(), 17U);
  EXPECT_EQ(r.events.size(), 5U);
  EXPECT_EQ(r.properties.size(), 18U);
  ASSERT_EQ(r.attributes.size(), 1U);
  EXPECT_EQ(r.attributes[0].name, "DefaultEvent");
  EXPECT_EQ(r.attributes[0].value, "JobRun");
  EXPECT_TRUE(r.IsEventImplemented("JobRun"));
  // All five events are listed in the record, yet these four report false because listing alone
  // does not count as implementing.
  for (const char* e : {"Error", "JobCompleted", "JobProgressed", "JobRequested"}) {
    EXPECT_FALSE(r.IsEventImplemented(e)) << e;
  }
  EXPECT_EQ(rt::Worker::kRecord.methods.size(), 15U);
}

TEST_F(WorkerTest, RaisingWithoutAHandlerGivesTheEmptyStringAndKeepsTheJobText) {
  // Adds no record of its own, so JobRun has no handler to reach.
  class Plain : public rt::Worker {};
  const auto w = std::make_shared<Plain>();
  EXPECT_TRUE(w->RaiseJobRun("echo hi").Empty());
  EXPECT_EQ(w->mJobDetails, "echo hi");
  EXPECT_TRUE(w->RaiseJobRequested().Empty());
  w->RaiseError("x");
  w->RaiseJobCompleted("x");
  w->RaiseJobProgressed("x");
  EXPECT_EQ(w->mJobDetails, "echo hi");
}

TEST_F(WorkerTest, AHandlerThatRaisesPassesItsExceptionOnWithTheJobTextKept) {
  const auto w = std::make_shared<RaisingWorker>();
  try {
    w->RaiseJobRun("job one");
    FAIL() << "no exception";
  } catch (const rt::TypeMismatchException& e) {
    EXPECT_EQ(e.ErrorNumber(), 7);
  }
  // The handler never returned, so the text must have been stored before it was called.
  EXPECT_EQ(w->mJobDetails, "job one");
}

TEST_F(WorkerTest, LogWritesThePrefixAndTheTextOnlyWhenLoggingIsOn) {
  std::vector<std::string> lines;
  rt::testing::SetDebugLogSink([&](const rt::String& s) { lines.push_back(s.ToStdString()); });
  const auto w = std::make_shared<jobs::vintrel>();
  w->Log("hidden");
  w->Log("");
  EXPECT_TRUE(lines.empty());
  w->UseLogging = true;
  w->Log("shown");
  // An empty text still writes a line, the bare prefix with its trailing space. The two calls made
  // while logging was off are dropped, not held back for later.
  w->Log("");
  EXPECT_EQ(lines, (std::vector<std::string>{"<PemuWorker> shown", "<PemuWorker> "}));
}

TEST_F(WorkerTest, ReportsWithoutAConnectionDoNothing) {
  const auto w = std::make_shared<jobs::vintrel>();
  w->mJobDetails = "job";
  EXPECT_NO_THROW(w->SendJobCompleted("SUCCESS"));
  EXPECT_NO_THROW(w->SendProgress("half"));
  EXPECT_NO_THROW(w->SendError());
}

TEST_F(WorkerTest, ThePoolSizeFollowsTheShareOfCoresWithinItsBounds) {
  const auto w = std::make_shared<jobs::vintrel>();
  const int64_t cores = rt::Worker::CoreCount();
  // The defaults are 50 percent and a cap of 4: 16 cores give min(8, 4) = 4, 6 cores give 3, and a
  // single core gives 0, raised to 1.
  EXPECT_EQ(w->MaxControllerCount(), std::max<int64_t>(std::min<int64_t>(cores / 2, 4), 1));
  w->SetCorePercent(0);
  EXPECT_EQ(w->MaxControllerCount(), 1);
  w->SetCorePercent(100);
  // Lifts the cap well above the core count, so that the percentage alone decides the result.
  w->SetMaximumCoreCount(1000);
  EXPECT_EQ(w->MaxControllerCount(), cores);
}

struct PathCase {
  const char* argument;
  const char* path;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << '"' << c.argument << '"';
}

class SocketPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SocketPathTest, EachDoubledSlashFromTheLeftIsOneSpace) {
  EXPECT_EQ(rt::WorkerAppController::SocketPathFromArgument(GetParam().argument).ToStdString(),
            GetParam().path);
}

// Pairs are taken from the left and do not overlap: in "a///b" the first two slashes become a
// space and the third stays, while "a////b" holds two pairs and gives two spaces.
INSTANTIATE_TEST_SUITE_P(Table, SocketPathTest,
                         ::testing::Values(PathCase{"/tmp/a//b/sock", "/tmp/a b/sock"},
                                           PathCase{"/tmp/a///b", "/tmp/a /b"},
                                           PathCase{"/tmp/a////b", "/tmp/a  b"},
                                           PathCase{"//x", " x"}, PathCase{"x//", "x "},
                                           PathCase{"/tmp/plain/sock", "/tmp/plain/sock"},
                                           PathCase{"", ""}));

}  // namespace
