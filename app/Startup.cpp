/*
 * Carries the process from runtime set-up to its exit status. ProcessMain puts Main between the
 * initializers and finalizers, and Main registers the application object before the framework
 * runs.
 */
#include "app/Startup.h"

#include <memory>

#include "app/App.h"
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

void Main() {
  try {
    // Installed first, so the helper is in place for every step of EarlyStartup.
    rt::RuntimeSetExceptionHelper(&rt::CallFunctionWithExceptionHandling);
    EarlyStartup();
    rt::RunFrameworkInitialization(&LateStartup);
    rt::RuntimeRun();
  } catch (...) {
    rt::UnhandledException(std::current_exception());
  }
}

int ProcessMain(int argc, char** argv, char** envp) {
  rt::RuntimeInit(argc, argv, envp);
  rt::RuntimePerformInitializers();
  Main();
  rt::RuntimePerformFinalizers();
  return rt::RuntimeExit();
}

}  // namespace app
