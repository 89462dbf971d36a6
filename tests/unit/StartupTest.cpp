#include <gtest/gtest.h>

#include <algorithm>
#include <exception>

#include "RuntimeFixture.h"
#include "app/App.h"
#include "app/Startup.h"

namespace {

using StartupTest = RuntimeFixture;

// Keeps the order and the repeats of the trace, so a step that ran twice fails the comparison. The
// order of names has no effect.
std::vector<std::string> Only(const std::vector<std::string>& trace,
                              const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::copy_if(trace.begin(), trace.end(), std::back_inserter(out), [&](const std::string& s) {
    return std::find(names.begin(), names.end(), s) != names.end();
  });
  return out;
}

// Takes the arguments by value because argv points into the strings themselves, which must be
// writable and live until the call returns. The closing null is not counted: {"vintrel"} gives a
// count of 1 and two pointers.
int RunProcess(std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return app::ProcessMain(static_cast<int>(args.size()), argv.data(), nullptr);
}

// Without its socket path the worker goes the whole way from entry to exit:
// Run fails reading the argument, the failure finds no connection, and the
// process quits with -1.
TEST_F(StartupTest, RunsEveryStepInOrderAndQuitsWithoutArgument) {
  const int status = RunProcess({"vintrel"});
  EXPECT_EQ(Only(trace, {"RuntimeInit", "RuntimePerformInitializers", "RuntimeSetExceptionHelper",
                         "RuntimeInitExternalClasses", "InitPluginEntrypoints", "InitFileTypes",
                         "App.Constructor", "x_SetVersionData", "RuntimeRegisterConsoleAppObject",
                         "ApplicationAddMenuHandlers", "RunFrameworkInitialization", "LateStartup",
                         "RuntimeRun", "RuntimePerformFinalizers", "RuntimeExit"}),
            (std::vector<std::string>{
                "RuntimeInit", "RuntimePerformInitializers", "RuntimeSetExceptionHelper",
                "RuntimeInitExternalClasses", "InitPluginEntrypoints", "InitFileTypes",
                "App.Constructor", "x_SetVersionData", "RuntimeRegisterConsoleAppObject",
                "ApplicationAddMenuHandlers", "RunFrameworkInitialization", "LateStartup",
                "RuntimeRun", "RuntimePerformFinalizers", "RuntimeExit"}));
  // Stops the test here when nothing quit, since front() on an empty vector is undefined.
  ASSERT_FALSE(quits.empty());
  EXPECT_EQ(quits.front(), -1);
  // An exit status keeps only the low eight bits, so -1 comes back as 255.
  EXPECT_EQ(status, 255);
  // Run did not get as far as a turn of the event loop.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "DoEvents"), 0);
}

TEST_F(StartupTest, AFailureBeforeTheAppObjectLeavesNoAppButStillEnds) {
  rt::testing::SetShellMissing(true);
  RunProcess({"vintrel", "/nowhere"});
  EXPECT_EQ(rt::GetAppObject(), nullptr);
  EXPECT_EQ(std::find(trace.begin(), trace.end(), "RuntimeRun"), trace.end());
  EXPECT_EQ(std::find(trace.begin(), trace.end(), "App.Constructor"), trace.end());
  // Clean-up still follows the failure: the finalizers and the exit step come after the unhandled
  // exception.
  EXPECT_EQ(Only(trace, {"InitPluginEntrypoints", "UnhandledException", "RuntimePerformFinalizers",
                         "RuntimeExit"}),
            (std::vector<std::string>{"InitPluginEntrypoints", "UnhandledException",
                                      "RuntimePerformFinalizers", "RuntimeExit"}));
  EXPECT_EQ(lastResorts, 1);
}

// An exception that the runtime's own start left pending: the start-up runs
// none of its steps and hands it on at once.
TEST_F(StartupTest, AnExceptionPendingAtEntryGoesStraightToTheUnhandledTreatment) {
  app::Main(std::make_exception_ptr(rt::IOException("signalfd failed", 24)));
  EXPECT_EQ(trace, (std::vector<std::string>{"UnhandledException"}));
  EXPECT_EQ(lastResorts, 1);
  EXPECT_EQ(rt::GetAppObject(), nullptr);
}

TEST_F(StartupTest, TheAppObjectCarriesItsVersionDataAndNoHandlerYet) {
  app::NewAppInstance();
  // Held to the end of the test, so it is among the owners counted in the last check.
  const auto object = App();
  EXPECT_EQ(object->MajorVersion(), 1);
  EXPECT_EQ(object->MinorVersion(), 0);
  EXPECT_EQ(object->BugVersion(), 0);
  EXPECT_EQ(object->NonReleaseVersion(), 0);
  EXPECT_EQ(object->StageCode(), 0);
  EXPECT_EQ(object->RegionCode(), 0);
  EXPECT_TRUE(object->LongVersion().Empty());
  EXPECT_TRUE(object->ShortVersion().Empty());
  EXPECT_TRUE(object->PackageInfo().Empty());
  EXPECT_EQ(object->Worker1, nullptr);
  // The runtime holds the object; the start-up let go of its own reference.
  EXPECT_EQ(rt::GetAppObject().use_count(), 3);
}

// Holds only while no app object survives from an earlier test.
TEST_F(StartupTest, TheAppFunctionRaisesWithoutAnAppObject) {
  EXPECT_THROW(App(), rt::NilObjectException);
}

}  // namespace
