/*
 * Ties the application object to the framework's events and keeps the process turning. The event
 * table leads through the thunks to the two Event_ methods, which share Worker1: the run event
 * creates and connects it, and the exception event reports through it.
 */
#include "app/App.h"

#include "app/FaultSeam.h"
#include "platform/Runtime.h"

namespace app {
namespace {

int64_t RunThunk(rt::Object& self, const rt::Array<rt::String>& arguments) {
  // The cast is unchecked, so this thunk fits only records of App or classes derived from it.
  return static_cast<App&>(self).Event_Run(arguments);
}

bool UnhandledExceptionThunk(rt::Object& self, const rt::RuntimeException& error) {
  return static_cast<App&>(self).Event_UnhandledException(error);
}

constexpr rt::MemberRecord kMethods[] = {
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
    {"Event_Run", "(arguments() As String) As Int64"},
    {"Event_UnhandledException", "(error As RuntimeException) As Boolean"},
    {"Constructor", "()"},
};

constexpr rt::EventRecord kEvents[] = {
    {"Run", rt::RunEventHandler{&RunThunk}},
    {"UnhandledException", rt::ExceptionEventHandler{&UnhandledExceptionThunk}},
};

}  // namespace

const rt::ClassRecord App::kRecord = {
    "App", &rt::ConsoleApplication::kRecord, kMethods, kEvents, {}, {}};

void App::Turn() {
  Deref(::App()).DoEvents(0);
  rt::RuntimeBackgroundTask();
}

int64_t App::Event_Run(const rt::Array<rt::String>& arguments) {
  Worker1 = std::make_shared<jobs::vintrel>();
  {
    const rt::String& socketPath = arguments.At(1);
    Deref(Worker1).Connect(socketPath, nullptr);
  }
  // The test comes last, so one turn is made even if Quitting is already set.
  do {
    Turn();
    FaultSeam::AfterTurn(*Worker1);
  } while (!Deref(Worker1).Quitting);
  return 0;
}

bool App::Event_UnhandledException(const rt::RuntimeException& /*error*/) {
  rt::Worker& worker = Deref(Worker1);
  worker.SendError();
  // With no controller there is no connection whose end could stop the loop below, so the process
  // quits here.
  if (!worker.CommController) {
    rt::Quit(-1);
    return false;
  }
  for (;;) Turn();
}

}  // namespace app

std::shared_ptr<app::App> App() {
  const std::shared_ptr<rt::ConsoleApplication> object = rt::GetAppObject();
  // A missing object and one of the wrong type raise different exceptions; the result shares
  // ownership with the registered object.
  if (!object) throw rt::NilObjectException("no application object is registered", 0);
  auto app = std::dynamic_pointer_cast<app::App>(object);
  if (!app) throw rt::IllegalCastException("the application object is not an App", 0);
  return app;
}
