#include "worker/WorkerThread.h"

#include "worker/Worker.h"

namespace rt {
namespace {
void RunThunk(Object& self) {
  static_cast<WorkerThread&>(self).Event_Run();
}
constexpr EventRecord kEvents[] = {{"Run", PlainEventHandler{&RunThunk}}};
constexpr MemberRecord kProperties[] = {{"JobData", "String"}, {"Worker1", "Worker"}};
}  // namespace

const ClassRecord WorkerThread::kRecord = {"WorkerThread", &Thread::kRecord, {},
                                           kEvents,        kProperties,      {}};

void WorkerThread::Event_Run() {
  Worker& worker = Deref(Worker1.lock());
  for (;;) {
    RunJob(worker);
    if (waiting_.empty()) return;
    JobData = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

void WorkerThread::RunJob(Worker& worker) {
  if (JobData.Empty()) return;
  bool failed = false;
  try {
    // Whatever fails on the job's road, the handler's or the runtime's
    // standard-library code, is the job's failure and reported as such.
    WithRuntimeExceptions([&] {
      const String verdict = worker.RaiseJobRun(JobData);
      worker.SendJobCompleted(verdict);
    });
  } catch (const RuntimeException&) {
    failed = true;
  }
  // Reported outside the catch: an exception from the ERRR itself leaves
  // the run.
  if (failed) worker.SendError();
}

}  // namespace rt
