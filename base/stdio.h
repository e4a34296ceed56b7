// Standard streams of a program that may have no console (the windowless Windows build):
// writes reach redirected streams and are silently dropped when there are none. Called once,
// first thing in main, before any other thread starts.
#pragma once

namespace base {

// Binds standard input, output and error to the process's standard handles where they exist,
// writing bytes unchanged (no "\r\n" translation). On POSIX, a stream whose reader went away
// (SIGPIPE) is a failed write rather than the program's end.
void prepareStdStreams();

}  // namespace base
