/*
 * Hides a child's window through fields set in place, its console through the returned flag.
 */
#include "claude/hide_windows.h"

#include <windows.h>

namespace claude {

unsigned long hideWindow(void* startupInfo) {
  auto* si = static_cast<STARTUPINFOW*>(startupInfo);
  si->dwFlags |= STARTF_USESHOWWINDOW;
  si->wShowWindow = SW_HIDE;
  return CREATE_NO_WINDOW;
}

}  // namespace claude
