// Failures as values. A Status is a code that callers branch on and a message for people; a
// Result<T> holds either a T or the failed Status in its place. Nothing here throws: callers
// test ok() before they look at the value. Plain values, safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace base {

enum class Code {
  ok,
  invalid,   // the input is not acceptable (a request member, a command-line value)
  unsafe,    // refused for safety: a folder or file someone else could read or swap
  tooLarge,  // over a limit of the helper or of the system
  notFound,  // nothing at the place looked at
  inUse,     // held by someone else: a port another program listens on
  failed,    // a system call or a child process failed; the message says how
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
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit on purpose
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: a failed status only

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message; }

  // Only when ok().
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace base
