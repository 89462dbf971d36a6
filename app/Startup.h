// The start-up sequence of the process, from the entry to the exit status.
#pragma once

namespace app {

// The whole life of the process; gives its exit status.
int ProcessMain(int argc, char** argv, char** envp);

// The steps, in their order of use.
void Main();
void EarlyStartup();
void NewAppInstance();
void InitFileTypes();
void ApplicationAddMenuHandlers();
void LateStartup();

}  // namespace app
