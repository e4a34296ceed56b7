// How the process's heap gives memory back: set once at start-up, by main, before any other
// thread runs. Large requests pass through several threads, and memory that a thread's heap
// keeps after a request would stay resident for the life of the service. Also how a large
// buffer is laid out, from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// Blocks from 128 KiB up are mapped on their own and return to the system when freed.
void returnLargeBlocks();

// All threads share at most two heaps. Every request runs on a thread of its own, and a heap
// per thread keeps what its requests freed: after a burst of requests, megabytes each.
void limitThreadHeaps();

// Reserves room for `size` bytes in `s`, to be filled soon. A large buffer is fresh memory,
// and filling it one small page at a time costs a fault per 4 KiB: for a request of tens of
// MiB that was most of its time. Its pages are mapped at once instead, large ones where the
// system offers them.
void reserveLarge(std::string& s, std::size_t size);

}  // namespace base
