// Running programs from tests through the helper's own process layer: one-shot runs that
// return everything, background runs stopped by the test, and the helper program serving as
// the end-to-end tests and the benchmarks start it. Test-only.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/os.h"
#include "claude/spawn.h"
#include "fake_claude.h"
#include "testutil.h"

namespace testutil {

inline claude::childJob programJob(const std::string& path, std::vector<std::string> args,
                                   std::vector<std::string> extraEnv = {}) {
  claude::childJob job;
  job.path = path;
  job.args = std::move(args);
  // The extra entries replace inherited ones of the same name. A runtime folder of the test's
  // own session would give every helper the tests start one work folder.
  auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (std::string& e : base::environment()) {
    bool replaced = name(e) == "XDG_RUNTIME_DIR";
    for (const auto& x : extraEnv) replaced = replaced || name(x) == name(e);
    if (!replaced) job.env.push_back(std::move(e));
  }
  for (auto& e : extraEnv) job.env.push_back(std::move(e));
  job.cwd = base::tempDir();
  return job;
}

// Runs to the end, or for at most `limit`.
inline claude::runResult runProgram(const claude::childJob& job,
                                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  return claude::spawn(base::Context::WithTimeout(base::Context::Background(), limit), job);
}

// A program running in the background until stop() (or destruction) kills it.
class Background {
 public:
  explicit Background(claude::childJob job)
      : ctx_(base::Context::WithCancel(base::Context::Background())),
        done_(std::async(std::launch::async,
                         [ctx = ctx_, job = std::move(job)] { return claude::spawn(ctx, job); })) {}
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // True when the program has ended by itself within `wait`.
  bool exited(std::chrono::milliseconds wait) {
    return done_.valid() && done_.wait_for(wait) == std::future_status::ready;
  }
  claude::runResult stop() {
    ctx_->cancel();
    if (done_.valid()) result_ = done_.get();
    return result_;
  }

 private:
  base::ContextPtr ctx_;
  std::future<claude::runResult> done_;
  claude::runResult result_;
};

// Waits until something accepts connections on 127.0.0.1:port.
inline bool waitForPort(unsigned short port,
                        std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The helper program serving on a free loopback port with the fake claude's folder and a
// temporary folder of the test's own (TMPDIR, TMP, TEMP), so that its work folder is
// `workdir`. Ended, with its runs, by helper->stop() or on destruction.
struct ServedHelper : HelperFolders {
  // Starts it with `args` after its --port option and `env` added to (or replacing) the
  // inherited environment, `adjust` making any last change to the job; true once it accepts
  // connections.
  bool start(const std::vector<std::string>& args, std::vector<std::string> env = {},
             const std::function<void(claude::childJob&)>& adjust = {}) {
    port = freePort();
    std::vector<std::string> all = {"--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    env.insert(env.begin(), {"TMPDIR=" + tmp, "TMP=" + tmp, "TEMP=" + tmp,
                             std::string(fake::dirVar) + "=" + fakeDir});
    claude::childJob job = programJob(HELPER_BIN, std::move(all), std::move(env));
    if (adjust) adjust(job);
    helper = std::make_unique<Background>(std::move(job));
    return waitForPort(port);
  }

  // A completion request with `body` as its JSON, and GET /v1/health, as a program sends them
  // (no Origin); none when no reply came.
  std::optional<Response> complete(const std::string& body) const {
    return request(port, "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::optional<Response> health() const {
    return request(
        port, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  }

  unsigned short port = 0;
  std::unique_ptr<Background> helper;
};

}  // namespace testutil
