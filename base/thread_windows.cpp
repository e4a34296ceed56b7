#include <windows.h>

#include <new>

#include "base/thread.h"

namespace base {

namespace {

DWORD WINAPI trampoline(LPVOID arg) {
  std::function<void()>* fn = static_cast<std::function<void()>*>(arg);
  (*fn)();
  delete fn;
  return 0;
}

}  // namespace

bool Thread::start(std::function<void()> fn) {
  auto* f = new (std::nothrow) std::function<void()>(std::move(fn));
  if (f == nullptr) return false;
  // The size reserved, as the program's own main thread has it; pages are committed as used.
  HANDLE h =
      CreateThread(nullptr, threadStack, trampoline, f, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == nullptr) {
    delete f;
    return false;
  }
  handle_ = reinterpret_cast<std::uintptr_t>(h);
  started_ = true;
  return true;
}

void Thread::join() {
  if (!started_) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  started_ = false;
}

void Thread::detach() {
  if (!started_) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  started_ = false;
}

}  // namespace base
