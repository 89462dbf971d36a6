#include "platform/Shell.h"

#include "platform/RuntimeException.h"

namespace rt {

// FIXME: placeholder until the command runner lands.
void Shell::Execute(const String& /*command*/) {
  throw ShellNotAvailableException("the shell facility is not built yet", 0);
}

}  // namespace rt
