// How the process's heap gives memory back: set once at start-up, by main, before any other
// thread runs. Large requests pass through several threads, and memory that a thread's heap
// keeps after a request would stay resident for the life of the service.
#pragma once

namespace base {

// Blocks from 128 KiB up are mapped on their own and return to the system when freed.
void returnLargeBlocks();

// All threads share at most two heaps. Every request runs on a thread of its own, and a heap
// per thread keeps what its requests freed: after a burst of requests, megabytes each.
void limitThreadHeaps();

// Gives the system back the free pages the heaps hold, wherever they lie in them: after a
// burst of requests, the pages freed between blocks still in use stay resident otherwise.
void returnFreeMemory();

}  // namespace base
