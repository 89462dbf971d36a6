// The worker base class of the job handler: its fields with their defaults,
// the raising of its events, its log and its report operations.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ClassRecord.h"
#include "platform/String.h"

namespace rt {

class WorkerAppController;
class WorkerThread;

class Worker : public Object {
 public:
  static const ClassRecord kRecord;
  const ClassRecord& Record() const override { return kRecord; }

  // Builds the connection to the parent application at `socketPath`, in
  // which every "//" stands for one space, and starts connecting; the job
  // thread argument is not used (pass nullptr). CommController is set only
  // once the controller has been built.
  virtual void Connect(const String& socketPath, const std::shared_ptr<WorkerThread>& thread);

  // Records `jobText` in mJobDetails, then raises JobRun with it and gives
  // the handler's verdict; the empty string without a handler.
  virtual String RaiseJobRun(const String& jobText);
  virtual void RaiseError(const String& text) { RaiseTextEvent(*this, "Error", text); }
  virtual void RaiseJobCompleted(const String& verdict) {
    RaiseTextEvent(*this, "JobCompleted", verdict);
  }
  virtual void RaiseJobProgressed(const String& text) {
    RaiseTextEvent(*this, "JobProgressed", text);
  }
  virtual String RaiseJobRequested() { return RaiseTextEvent(*this, "JobRequested", String()); }

  // The reports; each does nothing while CommController is Nil.
  virtual void SendJobCompleted(const String& verdict);
  virtual void SendProgress(const String& text);
  // An ERRR carrying mJobDetails, the text of the most recent job.
  virtual void SendError();

  // One line "<PemuWorker> " + text to the debug log, when UseLogging is set.
  virtual void Log(const String& text);
  static constexpr std::string_view kLogPrefix = "<PemuWorker> ";

  virtual std::shared_ptr<Worker> Create() { return nullptr; }

  // The pool size of the parent's side: max(min(floor(percent/100 * cores),
  // maximum), 1).
  int64_t MaxControllerCount() const;
  static int64_t CoreCount();

  int64_t CorePercent() const { return mCorePercent; }
  void SetCorePercent(int64_t value) { mCorePercent = value; }
  int64_t MaximumCoreCount() const { return mMaximumCoreCount; }
  void SetMaximumCoreCount(int64_t value) { mMaximumCoreCount = value; }
  const String& ProjectItemsToInclude() const { return mProjectItemsToInclude; }
  void SetProjectItemsToInclude(const String& value) { mProjectItemsToInclude = value; }

  // Fields, with their defaults; the parent side's ones are kept at them.
  std::vector<std::shared_ptr<WorkerAppController>> AppControllers;
  std::shared_ptr<WorkerAppController> CommController;
  int64_t LastAppID = 0;
  String mJobDetails;
  String UUID;
  bool DebugBuild = false;
  String ID;
  static int64_t mCoreCount;
  int64_t mCorePercent = 50;
  int64_t mMaximumCoreCount = 4;
  String mProjectItemsToInclude;
  bool Quitting = false;
  bool UseLogging = false;
};

}  // namespace rt
