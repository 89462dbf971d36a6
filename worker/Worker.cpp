/*
 * Links a job handler to its parent application in both directions. An incoming job text leaves
 * RaiseJobRun as the JobRun event, while verdicts, progress and failures go through CommController
 * down to the socket. Connect comes first, because it creates that controller. The pool size is
 * worked out separately, from the processor count, a percentage and a cap.
 */
#include "worker/Worker.h"

#include <unistd.h>

#include <algorithm>

#include "platform/Runtime.h"
#include "worker/WorkerAppController.h"

namespace rt {
namespace {
constexpr MemberRecord kMethods[] = {
    {"Constructor", "()"},
    {"GenerateUUID", "(braces As Boolean) As String"},
    {"SendJobCompleted", "(verdict As String)"},
    {"SendProgress", "(text As String)"},
    {"Start", "()"},
    {"Stop", "()"},
    {"Connect", "(socketPath As String, thread As WorkerThread)"},
    {"Create", "() As Worker"},
    {"Log", "(text As String)"},
    {"RaiseError", "(text As String)"},
    {"RaiseJobCompleted", "(verdict As String)"},
    {"RaiseJobProgressed", "(text As String)"},
    {"RaiseJobRequested", "() As String"},
    {"RaiseJobRun", "(jobText As String) As String"},
    {"SendError", "()"},
};
constexpr EventRecord kEvents[] = {
    {"Error", {}},        {"JobCompleted", {}}, {"JobProgressed", {}},
    {"JobRequested", {}}, {"JobRun", {}},
};
constexpr MemberRecord kProperties[] = {
    {"AppControllers", "WorkerAppController()"},
    {"CommController", "WorkerAppController"},
    {"CorePercent", "Int64"},
    {"LastAppID", "Int64"},
    {"MaximumCoreCount", "Int64"},
    {"mJobDetails", "String"},
    {"ProjectItemsToInclude", "String"},
    {"UUID", "String"},
    {"CoreCount", "Int64"},
    {"DebugBuild", "Boolean"},
    {"ID", "String"},
    {"MaxControllerCount", "Int64"},
    {"mCoreCount", "Int64"},
    {"mCorePercent", "Int64"},
    {"mMaximumCoreCount", "Int64"},
    {"mProjectItemsToInclude", "String"},
    {"Quitting", "Boolean"},
    {"UseLogging", "Boolean"},
};
constexpr AttributeRecord kAttributes[] = {{"DefaultEvent", "JobRun"}};
}  // namespace

const ClassRecord Worker::kRecord = {"Worker", nullptr,     kMethods,
                                     kEvents,  kProperties, kAttributes};

int64_t Worker::mCoreCount = 0;

void Worker::Connect(const String& socketPath, const std::shared_ptr<WorkerThread>& /*thread*/) {
  // The worker must already be held by a shared_ptr here, because the controller is handed shared
  // ownership of it and keeps a weak reference.
  auto self = std::static_pointer_cast<Worker>(shared_from_this());
  std::shared_ptr<WorkerAppController> controller =
      WorkerAppController::CreateForWorker(self, socketPath);
  CommController = std::move(controller);
}

String Worker::RaiseJobRun(const String& jobText) {
  // Stored before the event is raised, so that when the handler throws, SendError can still send
  // the text of the job that failed.
  mJobDetails = jobText;
  return RaiseTextEvent(*this, "JobRun", jobText);
}

void Worker::SendJobCompleted(const String& verdict) {
  if (CommController) CommController->SendJobCompleted(verdict);
}

void Worker::SendProgress(const String& text) {
  if (CommController) CommController->SendProgress(text);
}

void Worker::SendError() {
  if (CommController) CommController->SendError(mJobDetails);
}

void Worker::Log(const String& text) {
  if (!UseLogging) return;
  System::DebugLog(String(kLogPrefix) + text);
}

// Asks the system once and keeps the answer for all workers; 0 means not asked yet. A failed
// sysconf gives -1, which is raised to 1.
int64_t Worker::CoreCount() {
  if (mCoreCount == 0) mCoreCount = std::max<int64_t>(sysconf(_SC_NPROCESSORS_ONLN), 1);
  return mCoreCount;
}

int64_t Worker::MaxControllerCount() const {
  // Multiplies before dividing, since 50 / 100 alone would be 0 in integers. With the defaults, 6
  // cores give 300 / 100 = 3, 16 cores give 8, cut to 4, and 1 core gives 0, raised to 1.
  const int64_t byShare = mCorePercent * CoreCount() / 100;
  return std::max<int64_t>(std::min(byShare, mMaximumCoreCount), 1);
}

}  // namespace rt
