#include <windows.h>

#include <thread>

#include "base/stop_signal.h"
#include "base/wide_windows.h"

namespace base {

void holdStopSignals() {}

bool onStopSignal(const std::string& name, std::function<void()> stop) {
  // Auto-reset: a request is taken by the one wait below, so a later copy that opens the same
  // event while this one still ends does not find it set. The default security of the user's
  // token lets only this user (and the system) open it; "Local\" keeps it to this session.
  std::wstring full = L"Local\\" + wide(name);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, full.c_str());
  if (event == nullptr) return false;
  std::thread([event, stop = std::move(stop)] {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) stop();
    // The handle stays open until the process ends: a second request finds the event and
    // sets it to no effect, instead of making a new one.
  }).detach();
  return true;
}

}  // namespace base
