/*
 * Hands a std::function to a new pthread through its single void* argument: start puts it on the
 * heap and the thread runs and frees it. join and detach each give up the handle once, so the
 * destructor's join then does nothing.
 */
#include <pthread.h>

#include <new>

#include "base/thread.h"

namespace base {

namespace {

void* trampoline(void* arg) {
  std::function<void()>* fn = static_cast<std::function<void()>*>(arg);
  (*fn)();
  delete fn;
  return nullptr;
}

}  // namespace

bool Thread::start(std::function<void()> fn) {
  auto* f = new (std::nothrow) std::function<void()>(std::move(fn));
  if (f == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete f;
    return false;
  }
  pthread_t t;
  int rc = pthread_attr_setstacksize(&attr, threadStack);
  if (rc == 0) rc = pthread_create(&t, &attr, trampoline, f);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was created, so trampoline will not free the function.
    delete f;
    return false;
  }
  handle_ = static_cast<std::uintptr_t>(t);
  started_ = true;
  return true;
}

void Thread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

void Thread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

}  // namespace base
