/*
 * Hands the process to ProcessMain and returns its exit status.
 */
#include "app/Startup.h"

int main(int argc, char** argv, char** envp) {
  return app::ProcessMain(argc, argv, envp);
}
