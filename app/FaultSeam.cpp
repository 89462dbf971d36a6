#include "app/FaultSeam.h"

#if defined(VINTREL_FAULT_SEAM)

#include <cerrno>
#include <string>

#include "platform/Runtime.h"
#include "worker/WorkerAppController.h"

namespace app {

void FaultSeam::AtStart() {
  const rt::Array<rt::String> arguments = rt::CommandLineArguments();
  if (arguments.Count() < 3 || arguments.At(2).ToStdString() != "start") return;
  throw rt::IOException("fault raised by the test seam at start", EMFILE);
}

void FaultSeam::AfterTurn(const rt::Worker& worker) {
  static bool fired = false;
  const rt::Array<rt::String> arguments = rt::CommandLineArguments();
  if (fired || arguments.Count() < 3 || !worker.CommController) return;
  const std::string point = arguments.At(2).ToStdString();
  const rt::WorkerAppController& controller = *worker.CommController;
  const bool connected = controller.AppSocket && controller.AppSocket->IsConnected();
  const bool running = controller.WorkerThread && controller.WorkerThread->IsRunning();
  const std::string job = worker.mJobDetails.ToStdString();
  bool fire = false;
  if (point == "connected") fire = connected;
  // The prefix has 6 characters: "after:true" fires once the job text is "true" and its thread is
  // not running.
  if (point.starts_with("after:")) fire = job == point.substr(6) && !running;
  if (point.starts_with("during:")) fire = job == point.substr(7) && running;
  if (!fire) return;
  // Set before the throw, so a process raises at most once.
  fired = true;
  throw rt::TypeMismatchException("fault raised by the test seam at " + point, 42);
}

}  // namespace app

#endif
