// The console application object: the base class of the program's App. It
// holds the version data, turns the event loop and routes the exceptions
// that escape the code it runs.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/ClassRecord.h"
#include "platform/EventLoop.h"
#include "platform/String.h"

namespace rt {

class ConsoleApplication : public Object {
 public:
  static const ClassRecord kRecord;
  const ClassRecord& Record() const override { return kRecord; }

  // One pass of the event loop; `milliseconds` is not used, since a pass
  // that finds nothing pending waits on its own terms (EventLoop.h).
  virtual void DoEvents(int64_t milliseconds);
  virtual void YieldToNextThread();
  virtual void AddPollableObject(Pollable* p) { eventloop::Add(p); }
  virtual void RemovePollableObject(Pollable* p) { eventloop::Remove(p); }
  virtual void x_SetVersionData(int64_t major, int64_t minor, int64_t bug, int64_t nonRelease,
                                int64_t stage, String longVersion, String shortVersion,
                                String packageInfo);

  // Runs `function` and routes an exception that escapes it: exceptions of
  // other kinds pass on; the end kinds are dropped; any other
  // RuntimeException goes to the UnhandledException event when the class
  // implements it, and to the runtime's default handling when it does not
  // or when the handler returns false.
  void CallFunctionWithExceptionHandling(const std::function<void()>& function);

  int64_t MajorVersion() const { return x_mMajorVersion; }
  int64_t MinorVersion() const { return x_mMinorVersion; }
  int64_t BugVersion() const { return x_mBugVersion; }
  int64_t NonReleaseVersion() const { return x_mNonReleaseVersion; }
  int64_t StageCode() const { return x_mStageCode; }
  int64_t RegionCode() const { return x_mRegionCode; }
  const String& LongVersion() const { return x_mLongVersion; }
  const String& ShortVersion() const { return x_mShortVersion; }
  const String& PackageInfo() const { return x_mPackageInfo; }

 private:
  int64_t x_mMajorVersion = 0;
  int64_t x_mMinorVersion = 0;
  int64_t x_mBugVersion = 0;
  int64_t x_mNonReleaseVersion = 0;
  int64_t x_mStageCode = 0;
  int64_t x_mRegionCode = 0;
  String x_mLongVersion;
  String x_mShortVersion;
  String x_mPackageInfo;
};

}  // namespace rt
