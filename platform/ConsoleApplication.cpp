#include "platform/ConsoleApplication.h"

#include "platform/EventLoop.h"
#include "platform/Runtime.h"

namespace rt {
namespace {

constexpr MemberRecord kMethods[] = {
    {"Daemonize", "() As Boolean"},
    {"DoEvents", "(milliseconds As Int64)"},
    {"SleepCurrentThread", "(milliseconds As Int64)"},
    {"YieldToNextThread", "()"},
    {"AddPollableObject", "(p As Pollable)"},
    {"CallFunctionWithExceptionHandling", "(function As Ptr)"},
    {"DependencyList", "()"},
    {"RemovePollableObject", "(p As Pollable)"},
    {"x_SetVersionData", "(Int64, Int64, Int64, Int64, Int64, String, String, String)"},
    {"Init", "()"},
};

constexpr EventRecord kEvents[] = {
    {"Run", {}},
    {"UnhandledException", {}},
};

// The properties of the application object, as the runtime's reflection
// lists them; nothing reads the rows but their names.
constexpr MemberRecord kConsoleApplicationProperties[] = {
    {"MajorVersion", "Int64"},    {"MinorVersion", "Int64"},
    {"BugVersion", "Int64"},      {"NonReleaseVersion", "Int64"},
    {"StageCode", "Int64"},       {"RegionCode", "Int64"},
    {"LongVersion", "String"},    {"ShortVersion", "String"},
    {"PackageInfo", "String"},    {"Version", "String"},
    {"StageCodeName", "String"},  {"Copyright", "String"},
    {"CurrentThread", "Thread"},  {"ExecutableFile", "FolderItem"},
    {"x_mMajorVersion", "Int64"}, {"x_mMinorVersion", "Int64"},
    {"x_mBugVersion", "Int64"},   {"x_mNonReleaseVersion", "Int64"},
    {"x_mStageCode", "Int64"},    {"x_mRegionCode", "Int64"},
    {"x_mLongVersion", "String"}, {"x_mShortVersion", "String"},
    {"x_mPackageInfo", "String"},
};

}  // namespace

const ClassRecord ConsoleApplication::kRecord = {
    "ConsoleApplication", nullptr, kMethods, kEvents, kConsoleApplicationProperties, {}};

void ConsoleApplication::DoEvents(int64_t /*milliseconds*/) {
  testing::Trace("DoEvents");
  eventloop::Pass();
}

void ConsoleApplication::YieldToNextThread() {
  RuntimeBackgroundTask();
}

void ConsoleApplication::x_SetVersionData(int64_t major, int64_t minor, int64_t bug,
                                          int64_t nonRelease, int64_t stage, String longVersion,
                                          String shortVersion, String packageInfo) {
  testing::Trace("x_SetVersionData");
  x_mMajorVersion = major;
  x_mMinorVersion = minor;
  x_mBugVersion = bug;
  x_mNonReleaseVersion = nonRelease;
  x_mStageCode = stage;
  x_mLongVersion = std::move(longVersion);
  x_mShortVersion = std::move(shortVersion);
  x_mPackageInfo = std::move(packageInfo);
}

void ConsoleApplication::CallFunctionWithExceptionHandling(const std::function<void()>& function) {
  std::exception_ptr error;
  try {
    function();
    return;
  } catch (...) {
    error = std::current_exception();
  }
  // The handling happens outside the catch block: the handler may turn the
  // event loop for the rest of the process, and other fibers throw and
  // catch exceptions of their own meanwhile.
  enum class Kind { kForeign, kEnd, kRuntime } kind = Kind::kForeign;
  const RuntimeException* runtimeError = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const EndException&) {
    kind = Kind::kEnd;
  } catch (const ThreadEndException&) {
    kind = Kind::kEnd;
  } catch (const RuntimeException& e) {
    kind = Kind::kRuntime;
    // The object lives as long as `error` holds it.
    runtimeError = &e;
  } catch (...) {
    kind = Kind::kForeign;
  }
  if (kind == Kind::kForeign) std::rethrow_exception(error);
  if (kind == Kind::kEnd) return;
  const auto handler = FindHandler<ExceptionEventHandler>(*this, "UnhandledException");
  if (handler != nullptr && handler(*this, *runtimeError)) return;
  DefaultUnhandledException(*runtimeError);
}

}  // namespace rt
