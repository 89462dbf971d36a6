// The job thread of a connection: each run takes the job text in JobData,
// raises JobRun through the job handler and reports the outcome, a CPLT with
// the verdict or an ERRR with the job's text.
#pragma once

#include <deque>
#include <memory>

#include "platform/ClassRecord.h"
#include "platform/String.h"
#include "platform/Thread.h"

namespace rt {

class Worker;

class WorkerThread : public Thread {
 public:
  static const ClassRecord kRecord;
  const ClassRecord& Record() const override { return kRecord; }

  void SetWorker(const std::shared_ptr<Worker>& worker) { Worker1 = worker; }
  // The job texts that arrived while a run was under way, run in order
  // after it.
  void Queue(const String& jobText) { waiting_.push_back(jobText); }

  void Event_Run();

  String JobData;
  std::weak_ptr<Worker> Worker1;

 private:
  void RunJob(Worker& worker);
  std::deque<String> waiting_;
};

}  // namespace rt
