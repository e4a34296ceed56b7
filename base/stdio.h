// Standard streams of a program that may have no console: writes reach redirected streams and
// are silently dropped when there are none. Called once, first thing in main.
#pragma once

namespace base {

void prepareStdStreams();

}  // namespace base
