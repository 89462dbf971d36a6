/*
 * Stands between a worker, its socket and its job thread. CreateForWorker builds the socket and
 * the thread around one owner; after that, received messages come up from the socket as calls such
 * as JobRun or JobCompleted, and reports go down through the Send methods. The owner is held
 * weakly, since it holds the controller through CommController, and is locked anew for each call.
 */
#include "worker/WorkerAppController.h"

namespace rt {
namespace {
constexpr MemberRecord kMethods[] = {
    {"Constructor", "(Worker, String, Int64)"},
    {"Constructor", "(Worker, String)"},
    {"Constructor", "(Worker)"},
    {"Constructor", "()"},
    {"Error", "(String)"},
    {"JobCompleted", "(String)"},
    {"JobProgressed", "(String)"},
    {"JobRequested", "() As String"},
    {"JobRun", "(String)"},
    {"JobRun", "(String) As String"},
    {"SendError", "(String)"},
    {"SendJobCompleted", "(String)"},
    {"SendProgress", "(String)"},
    {"SetQuitting", "()"},
    {"Start", "()"},
    {"Stop", "()"},
    {"Log", "(String)"},
};
constexpr MemberRecord kProperties[] = {
    {"AppFile", "FolderItem"},        {"AppID", "Int64"},    {"AppShell", "Shell"},
    {"AppSocket", "WorkerIPCSocket"}, {"IPCPath", "String"}, {"Owner", "Worker"},
    {"PathFile", "FolderItem"},       {"Status", "Int64"},   {"WorkerThread", "WorkerThread"},
};
constexpr int64_t kJobThreadPriority = 10;
}  // namespace

const ClassRecord WorkerAppController::kRecord = {"WorkerAppController", nullptr, kMethods, {},
                                                  kProperties,           {}};

// Scans from the left and keeps single slashes: "/tmp/my//app///s" becomes "/tmp/my app /s", where
// the third slash of the run of three has no partner and stays.
String WorkerAppController::SocketPathFromArgument(const String& argument) {
  const std::string_view in = argument.View();
  // Without a pair the argument itself is returned and no new text is built.
  if (in.find("//") == std::string_view::npos) return argument;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      out += ' ';
      // Steps over the second slash of the pair, so that it cannot form another pair with the
      // slash after it.
      ++i;
    } else {
      out += in[i];
    }
  }
  return String(std::string_view(out), argument.Encoding());
}

// A factory rather than a constructor, because the socket takes a shared_ptr to the controller,
// which must therefore exist before the socket is made. The path has to be set before Connect uses
// it.
std::shared_ptr<WorkerAppController> WorkerAppController::CreateForWorker(
    const std::shared_ptr<Worker>& owner, const String& argument) {
  auto controller = std::make_shared<WorkerAppController>();
  controller->Owner = owner;
  const String path = SocketPathFromArgument(argument);
  controller->AppSocket =
      std::make_shared<WorkerIPCSocket>(controller, WorkerIPCSocket::SocketTypes::kConnecting);
  WorkerIPCSocket& socket = *controller->AppSocket;
  socket.SetPath(path);
  Deref(owner).Log(String("Console worker attempting to connect to client at ") + socket.Path());
  socket.Connect();
  controller->WorkerThread = std::make_shared<rt::WorkerThread>();
  controller->WorkerThread->SetWorker(owner);
  controller->WorkerThread->Priority = kJobThreadPriority;
  return controller;
}

void WorkerAppController::JobRun(const String& jobText) {
  if (!WorkerThread) return;
  // JobData belongs to the job under way, so a text arriving meanwhile goes to the thread's queue,
  // which Event_Run empties before the run ends. When the thread is idle, the text is put in
  // JobData before Start, as the run reads it from there.
  if (WorkerThread->IsRunning()) {
    WorkerThread->Queue(jobText);
    return;
  }
  WorkerThread->JobData = jobText;
  WorkerThread->Start();
}

String WorkerAppController::JobRunHere(const String& jobText) {
  return Deref(Owner.lock()).RaiseJobRun(jobText);
}

void WorkerAppController::JobCompleted(const String& verdict) {
  Deref(Owner.lock()).RaiseJobCompleted(verdict);
}
void WorkerAppController::JobProgressed(const String& text) {
  Deref(Owner.lock()).RaiseJobProgressed(text);
}
void WorkerAppController::Error(const String& jobText) {
  Deref(Owner.lock()).RaiseError(jobText);
}
String WorkerAppController::JobRequested() {
  return Deref(Owner.lock()).RaiseJobRequested();
}

void WorkerAppController::SendJobCompleted(const String& verdict) {
  // The text is made inside a lambda so that a large verdict is not copied when logging is off.
  // Capturing by reference is fine because Log calls the lambda before it returns.
  Log([&] { return String("Send JobCompleted: ") + verdict; });
  Deref(AppSocket).SendJobCompleted(verdict);
}

void WorkerAppController::SendProgress(const String& text) {
  Log([&] { return String("Send JobProgress: ") + text; });
  Deref(AppSocket).SendProgress(text);
}

void WorkerAppController::SendError(const String& jobText) {
  // A failure lost with the connection (a verdict the parent did not stay
  // for) has nobody to be reported to; the end of the connection, already
  // on its way as the socket's Error event, ends the worker as every end of
  // the connection does.
  if (AppSocket && !AppSocket->IsConnected()) return;
  Log([&] { return String("Send Error: ") + jobText; });
  Deref(AppSocket).SendError(jobText);
}

// Sets the flag and nothing more; the socket's Event_Error calls Quit itself afterwards.
void WorkerAppController::SetQuitting() {
  Deref(Owner.lock()).Quitting = true;
}

void WorkerAppController::Log(const String& text) {
  Deref(Owner.lock()).Log(text);
}

}  // namespace rt
