// The connection controller: links a worker to its parent application. It
// owns the socket and the job thread, starts a job for each JRUN and carries
// the job reports down to the socket.
#pragma once

#include <memory>
#include <type_traits>

#include "platform/ClassRecord.h"
#include "platform/String.h"
#include "worker/Worker.h"
#include "worker/WorkerIPCSocket.h"
#include "worker/WorkerThread.h"

namespace rt {

class WorkerAppController : public Object {
 public:
  static const ClassRecord kRecord;
  const ClassRecord& Record() const override { return kRecord; }

  // The worker side's constructor: makes the socket for `argument` (every
  // "//" read as one space), starts connecting, then makes the job thread.
  static std::shared_ptr<WorkerAppController> CreateForWorker(const std::shared_ptr<Worker>& owner,
                                                              const String& argument);
  // The argument with each "//", found from the left without overlap, made
  // one space.
  static String SocketPathFromArgument(const String& argument);

  // A received JRUN: hands the text to the job thread and starts it. A JRUN
  // that arrives while a job runs waits and runs after it.
  void JobRun(const String& jobText);
  // The job run on the caller's own thread, without any report.
  String JobRunHere(const String& jobText);

  // The parent side's reactions to CPLT, PRGS, ERRR and RQST: they raise the
  // owner's events of the same name.
  void JobCompleted(const String& verdict);
  void JobProgressed(const String& text);
  void Error(const String& jobText);
  String JobRequested();

  void SendJobCompleted(const String& verdict);
  void SendProgress(const String& text);
  void SendError(const String& jobText);

  void SetQuitting();
  void Log(const String& text);
  // Builds the text only when the owner logs: a log text made from a
  // large verdict would otherwise copy it for nothing.
  template <class MakeText>
  requires std::is_invocable_r_v<String, MakeText>
  void Log(MakeText&& makeText) {
    if (Deref(Owner.lock()).UseLogging) Log(makeText());
  }

  std::weak_ptr<Worker> Owner;
  std::shared_ptr<WorkerIPCSocket> AppSocket;
  std::shared_ptr<rt::WorkerThread> WorkerThread;
};

}  // namespace rt
