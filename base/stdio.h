// Standard streams of a windowless program: the Windows build has no console, so its version
// line and log lines must go to redirected streams when there are any and be dropped quietly
// when there are none. Called once, first thing in main, before any other thread starts.
#pragma once

namespace base {

// Binds standard input, output and error to the process's standard handles where they exist,
// writing bytes unchanged (no "\r\n" translation). Nothing to do on POSIX.
void prepareStdStreams();

}  // namespace base
