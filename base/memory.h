// How the process's memory allocator is set up: called once, first thing in main, before any
// thread starts. Afterwards nothing here is touched.
#pragma once

namespace base {

// Makes memory freed after a request go back to the system: a large output, body or reply is
// gone from the resident set once its request is answered, and a burst of requests on many
// threads leaves no per-thread pools behind.
void tuneMemory();

}  // namespace base
