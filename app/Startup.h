// The start-up sequence of the process, from the entry to the exit status.
#pragma once

#include <exception>

namespace app {

// The whole life of the process; gives its exit status.
int ProcessMain(int argc, char** argv, char** envp);

// The steps, in their order of use. Main hands an exception already
// pending when it is entered (one that the runtime's own start raised) to
// the runtime's unhandled-exception treatment at once, and runs nothing.
void Main(const std::exception_ptr& pending = nullptr);
void EarlyStartup();
void NewAppInstance();
void InitFileTypes();
void ApplicationAddMenuHandlers();
void LateStartup();

}  // namespace app
