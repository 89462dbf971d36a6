// The framework's cooperative thread: each Start begins one run, in which
// the runtime raises the thread's Run event on a fiber of its own; a thread
// whose run has ended can be started again.
#pragma once

#include <cstdint>

#include "platform/ClassRecord.h"
#include "platform/Fiber.h"

namespace rt {

class Thread : public Object {
 public:
  static const ClassRecord kRecord;
  const ClassRecord& Record() const override { return kRecord; }

  // Begins one run; it starts at the main fiber's next yield. Raises
  // ThreadAlreadyRunningException while a run is under way. An exception
  // that leaves the run goes to the runtime's last-resort handling.
  void Start();
  bool IsRunning() const { return fiber_.IsRunning(); }

  // Kept for the callers that set it; the cooperative scheduler runs the
  // ready threads in turn, whatever their priority.
  int64_t Priority = 5;

 private:
  Fiber fiber_;
};

}  // namespace rt
