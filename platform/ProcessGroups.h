// The process groups of the commands that are running, so that the process
// can end them when it ends itself.
#pragma once

#include <sys/types.h>

namespace rt::processgroups {

// `pgid` leads a group whose leader's exit `pidfd` reports; both stay valid
// until Remove.
void Add(pid_t pgid, int pidfd);
void Remove(pid_t pgid);

// Ends every group still registered: SIGTERM (and SIGCONT, so that stopped
// members see it), a short grace for the leaders to exit, then SIGKILL.
// Called on the way out of the process.
void EndAll();

// Ends one group the same way, waiting at most `graceMs` for its leader.
void End(pid_t pgid, int pidfd, int graceMs);

}  // namespace rt::processgroups
