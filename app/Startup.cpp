#include "app/Startup.h"

#include <exception>
#include <memory>

#include "app/App.h"
#include "app/FaultSeam.h"
#include "platform/Runtime.h"

namespace app {

// Hooks of the framework's start-up that this program does not use.
void InitFileTypes() {
  rt::testing::Trace("InitFileTypes");
}
void ApplicationAddMenuHandlers() {
  rt::testing::Trace("ApplicationAddMenuHandlers");
}
void LateStartup() {
  rt::testing::Trace("LateStartup");
}

void NewAppInstance() {
  auto object = std::make_shared<App>();
  object->Constructor();
  rt::testing::Trace("App.Constructor");
  object->x_SetVersionData(1, 0, 0, 0, 0, rt::String(), rt::String(), rt::String());
  // The pointer is given up here, so the version data must be set first. Turn later finds the
  // object through this registration.
  rt::RuntimeRegisterConsoleAppObject(std::move(object), false);
}

void EarlyStartup() {
  rt::RuntimeInitExternalClasses();
  rt::InitPluginEntrypoints();
  InitFileTypes();
  NewAppInstance();
  ApplicationAddMenuHandlers();
}

void Main(const std::exception_ptr& pending) {
  if (pending) {
    rt::UnhandledException(pending);
    return;
  }
  try {
    rt::RuntimeSetExceptionHelper(&rt::CallFunctionWithExceptionHandling);
    EarlyStartup();
    rt::RunFrameworkInitialization(&LateStartup);
    rt::RuntimeRun();
  } catch (...) {
    rt::UnhandledException(std::current_exception());
  }
}

int ProcessMain(int argc, char** argv, char** envp) {
  // A failure of the runtime's own start (no signal descriptor, say) ends
  // the process like any failure before a connection: one line on stderr,
  // the finalizers and the exit status, never an abort.
  std::exception_ptr pending;
  try {
    rt::RuntimeInit(argc, argv, envp);
    FaultSeam::AtStart();
    rt::RuntimePerformInitializers();
  } catch (...) {
    pending = std::current_exception();
  }
  Main(pending);
  rt::RuntimePerformFinalizers();
  return rt::RuntimeExit();
}

}  // namespace app
