// Ending the helper from outside: on POSIX, SIGTERM and SIGINT call a function of the program
// once, on a thread of their own, instead of ending the process on the spot. Windows has no
// such signals for a windowless program: nothing happens there. Called by main only.
#pragma once

#include <functional>

namespace base {

// Holds the signals back from the calling thread and every thread it starts later: call it
// first, before any thread, so that none of them takes a signal meant for `onStopSignal`.
void holdStopSignals();

// Starts the thread that waits for the first of the signals and then calls `stop`. Later ones
// are held back and do nothing: the helper is ending already.
void onStopSignal(std::function<void()> stop);

}  // namespace base
