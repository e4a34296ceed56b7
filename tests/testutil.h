// Shared by the tests: temporary folders, a raw HTTP client over loopback, and running the
// helper program as a child. Test-only; each test uses its own instances, and one instance
// is used from one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude/run.h"

namespace testutil {

// What a run of a program that wrote `out` and `err` returns, kept as a real run keeps it: for
// stand-ins of runClaude. An `error` is the run's failed status: notStarted with an exitCode
// below 0, else failed.
claude::runResult ran(std::int64_t exitCode, std::string out, std::string err = "",
                      std::optional<std::string> error = std::nullopt);

// A gate that the test opens, and a count of those that came to it: a stand-in of a run waits at
// it, so that the test decides when the run ends and sees how many runs started. Any thread.
class Gate {
 public:
  // Counts the arrival, then waits until the gate is open: 60 s at most, so that a test that
  // failed before opening it still ends.
  void pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once `n` have come to the gate, within `wait`.
  bool arrived(int n, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return arrived_ >= n; });
  }
  int arrivals() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// A fresh folder under the system's temporary folder, removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The folders of a helper program that a test starts: a temporary folder of its own (so the
// helper's work folder, `workdir`, is the test's to look into) and the fake claude's folder.
struct HelperFolders {
  HelperFolders();
  TempDir dir;
  std::string tmp, fakeDir, workdir;
};

// One HTTP response as the client parsed it; `raw` holds its bytes exactly as received.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  // The first value of a header (name compared without case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// A client connection to 127.0.0.1:port that sends raw bytes and parses what comes back. Every
// wait is bounded, so a server that hangs fails the test instead of stalling it.
class Conn {
 public:
  static constexpr std::chrono::milliseconds defaultWait{10000};

  explicit Conn(std::uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const;
  // Sends all of `bytes`; false when the connection failed.
  bool send(std::string_view bytes);
  // The next response (a 100 Continue included); none on timeout, close or unparsable bytes.
  std::optional<Response> readResponse(std::chrono::milliseconds wait = defaultWait);
  // Everything until the server closes (or resets) the connection, after what readResponse
  // left buffered; none when it is still open after `wait`.
  std::optional<std::string> readAll(std::chrono::milliseconds wait = defaultWait);
  // What has arrived, after what readResponse left buffered, waiting up to `wait` for at least
  // one byte; empty at the close, none on timeout.
  std::optional<std::string> readSome(std::chrono::milliseconds wait = defaultWait);
  // Ends the sending side; the server sees end of stream.
  void shutdownSend();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects, sends `raw` and reads one response.
std::optional<Response> request(std::uint16_t port, std::string_view raw);

// A loopback port for a program a test starts, free when chosen and held back for this process
// until it ends, from every test process of this machine that takes its ports here or from
// tests/browser/harness.js. Any thread.
std::uint16_t freePort();

// The lines of `text` without their line feeds; a last line without one counts too.
std::vector<std::string> lines(const std::string& text);

// The 21 arguments a completion gives claude, written out here as the tests expect them.
std::vector<std::string> completionArgs(std::string schema, std::string model, std::string effort,
                                        std::string promptFile);

// A completion body whose schema is a compact JSON text of exactly `size` characters (18 or
// more).
std::string bodyWithSchema(std::size_t size);

}  // namespace testutil
