/*
 * Carries the process from start-up through the application's Run to its exit status, with
 * everything it must remember in one shared RuntimeState. RuntimeInit stores the arguments,
 * RuntimeRun looks up the Run handler of the registered object and calls it through the exception
 * helper, and RuntimeExit turns the recorded code into a status. The object and, if wanted, a
 * helper must therefore be set before RuntimeRun. Quit ends the process from anywhere instead, and
 * hooks in the same state can replace the quit, the last-resort report and the debug log.
 */
#include "platform/Runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ClassRecord.h"
#include "platform/ConsoleApplication.h"
#include "platform/EventLoop.h"
#include "platform/Fiber.h"
#include "platform/ProcessGroups.h"

namespace rt {
namespace {

struct RuntimeState {
  std::vector<std::string> arguments;
  // While null, RuntimeRun falls back to CallFunctionWithExceptionHandling.
  ExceptionHelper helper = nullptr;
  std::shared_ptr<ConsoleApplication> app;
  // Tells a code of 0 that was set on purpose from no code at all, so that Run's result and the
  // last-resort -1 do not replace it.
  bool exitCodeSet = false;
  int64_t exitCode = 0;
  std::function<void(int64_t)> quitHook;
  std::function<void(const std::exception_ptr&)> lastResortHook;
  bool shellMissing = false;
  // Not owned: the list must stay alive until tracing is switched off with nullptr.
  std::vector<std::string>* trace = nullptr;
  std::function<void(const String&)> debugLogSink;
};

RuntimeState& State() {
  // Built on first use, so it is ready even for a caller that runs during static initialization.
  static RuntimeState state;
  return state;
}

void SetExitCode(int64_t code) {
  State().exitCode = code;
  State().exitCodeSet = true;
}

// The name and message of an exception, for the one line that reports it.
std::string Describe(const std::exception_ptr& error) {
  // Rethrowing gives typed access to the stored exception. RuntimeException must be caught before
  // its base std::exception, or the class name and error number would be lost.
  try {
    std::rethrow_exception(error);
  } catch (const RuntimeException& e) {
    return std::string(e.ClassName()) + ": " + e.Message() + " (error " +
           std::to_string(e.ErrorNumber()) + ")";
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LastResort(const std::exception_ptr& error) {
  if (State().lastResortHook) {
    // The hook takes over completely: no line is written and the exit code stays as it is.
    State().lastResortHook(error);
    return;
  }
  const std::string line = "vintrel: unhandled " + Describe(error) + "\n";
  // One write, so that the line is not torn; its result does not matter.
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line.data(), line.size());
  // Keeps a code that was set earlier; otherwise RuntimeExit will report -1 as 255.
  if (!State().exitCodeSet) SetExitCode(-1);
}

}  // namespace

void RuntimeInit(int argc, char** argv, char** /*envp*/) {
  testing::Trace("RuntimeInit");
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open() takes the lowest free number, which is this one.
      const int devnull = open("/dev/null", O_RDWR);
      // A different number means that a lower descriptor was still closed; the extra one is closed
      // so that it does not leak.
      if (devnull != fd && devnull >= 0) close(devnull);
    }
  }
  State().arguments.assign(argv, argv + argc);
  eventloop::InstallSignalHandling();
}

void RuntimePerformInitializers() {
  testing::Trace("RuntimePerformInitializers");
}

void RuntimeInitExternalClasses() {
  testing::Trace("RuntimeInitExternalClasses");
}

void InitPluginEntrypoints() {
  testing::Trace("InitPluginEntrypoints");
  if (State().shellMissing || access("/bin/sh", X_OK) != 0) {
    throw ShellNotAvailableException("the system shell /bin/sh cannot be run", 0);
  }
}

void RuntimeRegisterConsoleAppObject(std::shared_ptr<ConsoleApplication> app, bool /*flag*/) {
  testing::Trace("RuntimeRegisterConsoleAppObject");
  State().app = std::move(app);
}

std::shared_ptr<ConsoleApplication> GetAppObject() {
  return State().app;
}

void RunFrameworkInitialization(void (*lateStartup)()) {
  testing::Trace("RunFrameworkInitialization");
  if (lateStartup != nullptr) lateStartup();
}

void RuntimeRun() {
  testing::Trace("RuntimeRun");
  // This reference keeps the object alive for the whole of Run, even if another one is registered
  // meanwhile.
  const std::shared_ptr<ConsoleApplication> app = GetAppObject();
  ConsoleApplication& application = Deref(app);
  const RunEventHandler run = FindHandler<RunEventHandler>(application, "Run");
  // The exit code stays unset here, so the status is 0 unless something else sets it.
  if (run == nullptr) return;
  // A helper accepts only a plain function pointer and a void*, so the inputs and the result
  // travel in this struct. It lives on this stack frame, so a helper must be done with it before
  // it returns.
  struct Call {
    ConsoleApplication* app;
    RunEventHandler run;
    int64_t result = 0;
  } call{&application, run};
  auto body = [](void* p) {
    auto* c = static_cast<Call*>(p);
    // The application's own handling is the inner layer; the helper outside it sees only what that
    // lets escape.
    c->app->CallFunctionWithExceptionHandling(
        [c] { c->result = c->run(*c->app, CommandLineArguments()); });
  };
  std::exception_ptr escaped = State().helper != nullptr
                                   ? State().helper(body, &call)
                                   : CallFunctionWithExceptionHandling(body, &call);
  // Leaves before the exit code is touched, since call.result holds no real result after a
  // failure.
  if (escaped) std::rethrow_exception(escaped);
  // A code set during Run wins: after Quit(3) with a hook that returns, a result of 0 does not
  // replace the 3.
  if (!State().exitCodeSet) SetExitCode(call.result);
}

void RuntimePerformFinalizers() {
  testing::Trace("RuntimePerformFinalizers");
}

int RuntimeExit() {
  testing::Trace("RuntimeExit");
  // Keeps the low eight bits, which is all an exit status carries: -1 gives 255, and 256 gives 0.
  return static_cast<int>(State().exitCode & 0xFF);
}

Array<String> CommandLineArguments() {
  std::vector<String> items;
  items.reserve(State().arguments.size());
  for (const std::string& a : State().arguments) items.emplace_back(std::string_view(a));
  return Array<String>(std::move(items));
}

void RuntimeSetExceptionHelper(ExceptionHelper helper) {
  testing::Trace("RuntimeSetExceptionHelper");
  State().helper = helper;
}

std::exception_ptr CallFunctionWithExceptionHandling(void (*function)(void*), void* argument) {
  try {
    function(argument);
    return nullptr;
  } catch (const RuntimeException&) {
    // The returned pointer keeps the exception alive after this handler ends, so the caller can
    // rethrow it later.
    return std::current_exception();
  }
}

void UnhandledException(const std::exception_ptr& error) {
  testing::Trace("UnhandledException");
  LastResort(error);
}

void DefaultUnhandledException(const RuntimeException& error) {
  LastResort(std::make_exception_ptr(error));
  // Unlike LastResort, this replaces a code that was set earlier.
  Quit(-1);
}

void Quit(int64_t code) {
  // Recorded before the hook is tried, so RuntimeExit gives this code even when the hook returns
  // and the process goes on.
  SetExitCode(code);
  if (State().quitHook) {
    State().quitHook(code);
    return;
  }
  processgroups::EndAll();
  RuntimePerformFinalizers();
  // Skips atexit handlers, static destructors and the flushing of stdio buffers; whatever must
  // happen at the end has to be done before this line.
  _exit(RuntimeExit());
}

void RuntimeBackgroundTask() {
  YieldBaton();
}

void System::DebugLog(const String& text) {
  if (State().debugLogSink) {
    State().debugLogSink(text);
    return;
  }
  // The newline is joined to the text first so that both go out in one write.
  std::string line(text.View());
  line += '\n';
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line.data(), line.size());
}

namespace testing {
void SetQuitHook(std::function<void(int64_t)> hook) {
  State().quitHook = std::move(hook);
}
void SetLastResortHook(std::function<void(const std::exception_ptr&)> hook) {
  State().lastResortHook = std::move(hook);
}
void SetShellMissing(bool missing) {
  State().shellMissing = missing;
}
void SetDebugLogSink(std::function<void(const String&)> sink) {
  State().debugLogSink = std::move(sink);
}
void SetTrace(std::vector<std::string>* trace) {
  State().trace = trace;
}
void Trace(std::string_view step) {
  if (State().trace != nullptr) State().trace->emplace_back(step);
}
void SetCommandLine(std::vector<std::string> arguments) {
  State().arguments = std::move(arguments);
}
}  // namespace testing

// Takes the error as an argument instead of reading errno, which building the message could
// change. For "read" and "socket 5" the message starts "read(socket 5): "; with an empty context
// it starts "read: ".
IOException SystemError(std::string_view call, std::string_view context, int error) {
  std::string message(call);
  if (!context.empty()) {
    // Appended piece by piece: GCC 12 at -O3 takes "(" + std::string for an
    // overlapping copy and fails the build (-Wrestrict).
    message += '(';
    message += context;
    message += ')';
  }
  message += ": ";
  message += std::strerror(error);
  return {std::move(message), error};
}

void ThrowSystemError(std::string_view call, std::string_view context, int error) {
  throw SystemError(call, context, error);
}

}  // namespace rt
