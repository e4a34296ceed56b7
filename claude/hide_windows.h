// What keeps a child invisible on Windows: the start-up fields that hide its window and the
// creation flag that gives a console program no console. Used by spawn_windows.cpp only;
// callable from any thread.
#pragma once

namespace claude {

// Marks the STARTUPINFOW (or the STARTUPINFOEXW, which begins with one) at `startupInfo` to
// start the window hidden, and returns the creation flags to add: CREATE_NO_WINDOW.
unsigned long hideWindow(void* startupInfo);

}  // namespace claude
