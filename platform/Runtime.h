// The runtime's process-level operations: start-up, the registered console
// application object, the exception helper, the debug log and the quit.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Array.h"
#include "platform/RuntimeException.h"
#include "platform/String.h"

namespace rt {

class ConsoleApplication;

// Keeps the command line; makes sure descriptors 0, 1 and 2 are open (on
// /dev/null where they were closed), so that no descriptor the process opens
// later can take their place; sets up signal handling.
void RuntimeInit(int argc, char** argv, char** envp);
// Builds the runtime's class-level state.
void RuntimePerformInitializers();
void RuntimeInitExternalClasses();
// Binds the shell facility: raises ShellNotAvailableException when the
// system shell cannot be run.
void InitPluginEntrypoints();
void RuntimeRegisterConsoleAppObject(std::shared_ptr<ConsoleApplication> app, bool flag);
// The registered application object, or Nil.
std::shared_ptr<ConsoleApplication> GetAppObject();
void RunFrameworkInitialization(void (*lateStartup)());
// The run loop: raises Run on the registered application object, through
// the application's routing, with the argument array; returns when Run has.
void RuntimeRun();
void RuntimePerformFinalizers();
// The process's exit status: the code given to Quit, else Run's result.
int RuntimeExit();

// The command line as the argument array of Run: element 0 is the program
// as it was started, element 1 the first argument.
Array<String> CommandLineArguments();

// The exception helper: runs `function(argument)` and gives back the
// RuntimeException that escaped it, or nullptr; other exceptions pass on.
using ExceptionHelper = std::exception_ptr (*)(void (*function)(void*), void* argument);
void RuntimeSetExceptionHelper(ExceptionHelper helper);
std::exception_ptr CallFunctionWithExceptionHandling(void (*function)(void*), void* argument);

// The runtime's treatment of an exception that escaped the start-up or the
// run loop, and its default handling of one that the application left
// unhandled: one line on stderr that names the exception.
void UnhandledException(const std::exception_ptr& error);
void DefaultUnhandledException(const RuntimeException& error);

// Asks the runtime to end the process with `code`: the running commands of
// the shell facility are ended with their process groups, the finalizers
// run, and the process exits. It returns only where a test has replaced it.
void Quit(int64_t code);

// The cooperative yield: the other threads get their turn.
void RuntimeBackgroundTask();

struct System {
  // Writes one line to the debug log (stderr).
  static void DebugLog(const String& text);
};

// Seams for tests of the runtime's callers; production code never sets them.
namespace testing {
// Replaces the ending of the process by Quit with `hook`; Quit then returns.
void SetQuitHook(std::function<void(int64_t)> hook);
// Replaces the default and last-resort handling with `hook`.
void SetLastResortHook(std::function<void(const std::exception_ptr&)> hook);
// Makes InitPluginEntrypoints fail as if the shell were missing.
void SetShellMissing(bool missing);
// Records the names of the start-up and end steps while a list is set.
void SetTrace(std::vector<std::string>* trace);
void Trace(std::string_view step);
// Hands each debug-log line to `sink` instead of writing it to stderr.
void SetDebugLogSink(std::function<void(const String&)> sink);
// Sets the command line without the rest of RuntimeInit.
void SetCommandLine(std::vector<std::string> arguments);
}  // namespace testing

}  // namespace rt
