// Failures as values. A Status is a code that callers branch on and a message for people; a
// Result<T> holds either a T or the failed Status in its place. Nothing here throws: callers
// test ok() before they look at the value, and a Result stops the program when misused (made
// from an ok status, or its value taken after a failure). Plain values, safe to copy between
// threads.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace base {

enum class Code {
  ok,
  invalid,      // the input is not acceptable (a request member, a command-line value)
  unsupported,  // well formed, but a form the helper does not implement (a transfer coding)
  unsafe,       // refused for safety: a folder or file someone else could read or swap
  inUse,        // held by someone else: a port another program listens on
  failed,       // a system call or a child process failed; the message says how
  notStarted,   // a program that was to run never started (claude/run.h)
  outOfMemory,  // a run was ended because its output could not be kept (claude/run.h)
};

struct Status {
  Code code = Code::ok;
  std::string message;  // empty when ok

  bool ok() const { return code == Code::ok; }
  static Status Ok() { return {}; }
  static Status Error(Code code, std::string message) { return {code, std::move(message)}; }
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // A failed status only: an ok one would be a Result with nothing in it.
  Result(Status status) : status_(std::move(status)) {  // NOLINT: implicit on purpose
    if (status_.ok()) std::abort();
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message; }

  // Only when ok(); taken after a failure, they stop the program rather than read nothing.
  T& value() {
    if (!value_) std::abort();
    return *value_;
  }
  const T& value() const {
    if (!value_) std::abort();
    return *value_;
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace base
