// Ending the helper from outside: on POSIX, SIGTERM and SIGINT; on Windows, which has no such
// signals for a windowless program, a named event in the user's session that another program
// of the same user sets. Either calls a function of the program once, on a thread of its own,
// instead of ending the process on the spot. Called by main only.
#pragma once

#include <functional>
#include <string>

namespace base {

// Holds the signals back from the calling thread and every thread it starts later: call it
// first, before any thread, so that none of them takes a signal meant for `onStopSignal`.
void holdStopSignals();

// Starts the thread that waits for the first stop request and then calls `stop`. Later ones
// do nothing: the program is ending already. `name` names the Windows event,
// "Local\<name>" (the session's own namespace, open to this user alone); POSIX needs none.
// False when the request cannot be waited for (the event could not be made).
bool onStopSignal(const std::string& name, std::function<void()> stop);

}  // namespace base
