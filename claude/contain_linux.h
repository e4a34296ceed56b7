// Containment of the runs on Linux: once containRunTrees (spawn.h) has made the process the
// child subreaper of its runs' trees, a descendant that leaves its run's process group (setsid,
// a double fork) still comes back to it when its parent ends, and is then killed and reaped as
// a finished run's leftover. A process group alone cannot hold a tree that does not want to be
// held. Used by spawn_linux.cpp alone; every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>

namespace claude {

// Starts a run's child with `start` and lists it as a run before any sweep can see it, so that
// it is never taken for a leftover; puts it in a process group of its own. Returns its id, or
// -1 with errno from `start`.
pid_t startListed(const std::function<pid_t()>& start);

// Waits for the run's child `pid` to end, reaps it (its status in `status`), takes it off the
// list and sweeps what its tree left behind.
void reapListed(pid_t pid, int& status);

// Kills and reaps every child of the process that is not a listed run; nothing before
// containRunTrees.
void sweepLeftovers();

}  // namespace claude
