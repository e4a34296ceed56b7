// The helper program under load and faults: many clients at once, clients that go away at any
// moment, connections that trickle their header, a child that floods its output or is killed
// from outside, and a work or temporary folder taken away. The helper runs as a child with a
// temporary folder of the test's own; processes and memory are read from /proc (Linux).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fake_claude.h"
#include "procs_linux.h"
#include "programs.h"
#include "stream_reader.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sanitizer builds keep freed memory in quarantine: their memory figures are shown, not checked.
#ifdef HELPER_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

const std::string page = "https://app.test";
const std::string body = R"({"system":"You are terse.","content":[{"type":"text","text":"hello"}],)"
                         R"("schema":{"type":"object"},"model":"sonnet"})";

using testutil::processesOf;
using testutil::statusKiB;

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class Loaded : public ::testing::Test, protected testutil::ServedHelper {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start({"--origin", page, "--parallel", "2", "--claude", FAKE_CLAUDE}));
    auto pids = processesOf(HELPER_BIN, "TMPDIR=" + tmp);
    ASSERT_EQ(pids.size(), 1u);
    pid = pids[0];
  }

  // A helper that broke (a sanitizer stops it at its first finding) tells why on its stderr.
  void TearDown() override {
    if (HasFailure()) {
      std::string err = helper->stop().err;
      std::printf("helper's standard error:\n%s\n", err.substr(0, 20000).c_str());
    }
  }

  std::string raw(const std::string& method, const std::string& path,
                  std::vector<std::string> headers = {}, const std::string& content = "",
                  const std::string& host = "") const {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: " +
                    (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    if (method == "POST") {
      r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(content.size()) +
           "\r\n";
    }
    return r + "\r\n" + content;
  }

  std::optional<json::object> complete(const std::string& content = body) const {
    auto r = testutil::request(port, raw("POST", "/v1/complete", {}, content));
    if (!r) return std::nullopt;
    boost::system::error_code ec;
    json::value v = json::parse(r->body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.get_object();
  }

  std::vector<std::string> promptFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(workdir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    return out;
  }
  std::vector<int> children() const {
    return processesOf(FAKE_CLAUDE, std::string(fake::dirVar) + "=" + fakeDir);
  }
  bool answersAtOnce() const {
    testutil::Conn c(port);
    if (!c.send(raw("GET", "/"))) return false;
    auto r = c.readResponse(2s);
    return r && r->status == 200;
  }
  long rssKiB() const { return statusKiB(pid, "VmRSS"); }

  int pid = 0;
};

// Whether a reply body is one JSON object of the shape its request calls for: the error shape
// with a known word, or the members of its route.
bool replyFits(const std::string& kind, int status, const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object() || text.empty() || text.back() != '\n') return false;
  const json::object& o = v.get_object();
  static const std::set<std::string> words = {"busy",          "failed",      "timeout",
                                              "not_installed", "host",        "origin",
                                              "header",        "bad_request", "not_found"};
  if (o.contains("error")) {
    return o.size() == 2 && o.at("error").is_string() && o.contains("message") &&
           words.count(std::string(o.at("error").get_string())) > 0 &&
           (kind == "complete" ? status == 200 : status >= 400);
  }
  if (status != 200) return false;
  if (kind == "complete") {
    return o.size() == 3 && o.at("exit").is_int64() && o.at("output").is_string() &&
           (o.at("result").is_null() || o.at("result").is_object());
  }
  if (kind == "health") return o.contains("installed") && o.contains("logged_in");
  if (kind == "root") return o.size() == 2 && o.contains("name");
  return false;
}

TEST_F(Loaded, MixedRequestsWithClientsGoingAway) {
  fake::Script{.record = false, .randomMaxMs = 3, .randomOutput = true}.writeTo(fakeDir);
  fake::Script{.stdoutText = "1.0 (Claude Code)\n", .record = false}.writeTo(fakeDir,
                                                                             fake::versionMode);
  fake::Script{.stdoutText = R"({"loggedIn":true,"authMethod":"x"})", .record = false}.writeTo(
      fakeDir, fake::authMode);

  struct Kind {
    std::string name, check, request;
  };
  const std::string evil = "evil.test:" + std::to_string(port);
  const std::vector<Kind> kinds = {
      {"health", "health", raw("GET", "/v1/health", {"Origin: " + page})},
      {"root", "root", raw("GET", "/")},
      {"complete", "complete", raw("POST", "/v1/complete", {}, body)},
      {"page complete", "complete",
       raw("POST", "/v1/complete", {"Origin: " + page, "X-Lumetra-Helper: 1"}, body)},
      {"rebinding", "refusal", raw("POST", "/v1/complete", {}, body, evil)},
      {"foreign origin", "refusal",
       raw("POST", "/v1/complete", {"Origin: https://evil.test", "X-Lumetra-Helper: 1"}, body)},
      {"no header", "refusal", raw("POST", "/v1/complete", {"Origin: " + page}, body)},
      {"malformed", "refusal", raw("POST", "/v1/complete", {}, R"({"system":"x",)")},
      {"not checked", "refusal", raw("POST", "/v1/complete", {}, R"({"system":"x"})")},
      {"unknown", "refusal", raw("GET", "/nowhere")},
  };

  std::mutex mu;
  std::map<std::string, int> counts;
  std::vector<std::string> bad;
  auto drive = [&](int clients, int total, unsigned seed) {
    std::atomic<int> next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(seed + t);
        std::unique_ptr<testutil::Conn> c;
        std::map<std::string, int> mine;
        while (next++ < total) {
          const Kind& k = kinds[rng() % kinds.size()];
          if (!c) c = std::make_unique<testutil::Conn>(port);
          if (rng() % 10 == 0) {
            // Going away: while sending, or once sent after a random moment (waiting for a
            // slot, during the run, or with the reply unread).
            if (rng() % 4 == 0) {
              c->send(k.request.substr(0, rng() % k.request.size()));
            } else {
              c->send(k.request);
              std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
            }
            c.reset();
            ++mine["gone away"];
            continue;
          }
          std::optional<testutil::Response> r;
          if (c->send(k.request)) r = c->readResponse(60s);
          ++mine[k.name];
          if (!r) {
            std::lock_guard lock(mu);
            bad.push_back(k.name + ": no reply");
          } else if (!replyFits(k.check, r->status, r->body)) {
            std::lock_guard lock(mu);
            bad.push_back(k.name + ": " + std::to_string(r->status) + " " + r->body);
          }
          if (!r || r->header("Connection") == "close") c.reset();
        }
        std::lock_guard lock(mu);
        for (auto& [n, v] : mine) counts[n] += v;
      });
    }
    for (auto& th : threads) th.join();
  };

  // Memory is compared at rest: the listener's spare threads, and their stacks, end 10 s
  // after a burst, all but one that it keeps from the first request on.
  const long restingThreads = statusKiB(pid, "Threads");
  auto atRest = [&] {
    if (!sanitized) {
      EXPECT_TRUE(eventually([&] { return statusKiB(pid, "Threads") <= restingThreads + 1; }, 20s));
    }
    return rssKiB();
  };

  // A first round brings the helper's pools and buffers to their working size (repeated
  // rounds settle there: nothing grows with the number of requests).
  drive(64, 2000, 1);
  ASSERT_TRUE(eventually([&] { return children().empty(); }));
  const long before = atRest();
  counts.clear();

  auto start = Clock::now();
  drive(64, 10000, 1000);
  auto seconds = std::chrono::duration<double>(Clock::now() - start).count();

  EXPECT_TRUE(eventually([&] { return children().empty(); })) << children().size();
  EXPECT_TRUE(eventually([&] { return promptFiles().empty(); })) << promptFiles().size();
  EXPECT_TRUE(answersAtOnce());
  const long after = atRest();

  std::string figures;
  for (auto& [n, v] : counts) figures += " " + n + "=" + std::to_string(v);
  std::printf(
      "10000 requests over 64 connections in %.1f s;%s\nresident memory %ld KiB before, "
      "%ld KiB after\n",
      seconds, figures.c_str(), before, after);
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad replies, first: " << bad.front();
  if (!sanitized) {
    EXPECT_LE(after, before + 2048);
  }
}

using LoadedSlow = Loaded;

// Waits for the 10 s header limit, so it is one of the slow tests.
TEST_F(LoadedSlow, TricklingHeadersAreCutAtTenSecondsWhileOthersAreServed) {
  constexpr int slowCount = 200;
  struct Slow {
    int fd = -1;
    Clock::time_point first;
    std::optional<Clock::duration> closedAfter;
  };
  std::vector<Slow> slow(slowCount);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (Slow& s : slow) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  const std::string header = raw("GET", "/");
  std::atomic<bool> done = false;
  std::atomic<int> served = 0, failed = 0;
  std::thread other([&] {
    while (!done) {
      if (answersAtOnce()) {
        ++served;
      } else {
        ++failed;
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  auto start = Clock::now();
  for (int second = 0; second < 13; ++second) {
    for (Slow& s : slow) {
      if (s.closedAfter) continue;
      if (second == 0) s.first = Clock::now();
      ::send(s.fd, header.data() + second, 1, MSG_NOSIGNAL);
    }
    // Watch for closes until the next byte is due.
    for (auto next = start + std::chrono::seconds(second + 1); Clock::now() < next;) {
      std::vector<pollfd> fds;
      for (Slow& s : slow) fds.push_back({s.fd, static_cast<short>(s.closedAfter ? 0 : POLLIN), 0});
      ::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // A socket seen closed goes on reporting its hang-up: its first close time stays.
        if (slow[i].closedAfter || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[256];
        if (::recv(slow[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          slow[i].closedAfter = Clock::now() - slow[i].first;
        }
      }
    }
  }
  done = true;
  other.join();

  int closed = 0;
  for (Slow& s : slow) {
    ::close(s.fd);
    if (!s.closedAfter) continue;
    ++closed;
    EXPECT_GE(*s.closedAfter, 9500ms);
    EXPECT_LE(*s.closedAfter, 11500ms);
  }
  std::printf("%d trickling connections closed; %d other requests served, %d not\n", closed,
              served.load(), failed.load());
  EXPECT_EQ(closed, slowCount);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(served, 50);
}

TEST_F(Loaded, FloodOfOutputIsAnsweredAndItsMemoryReturned) {
  // Both outputs are kept whole in memory while the program runs, so the sound bound is on
  // the way back: once the reply is written, resident memory returns to where it was. During
  // the run it is the output and its buffer's spare room: at most twice the output.
  constexpr std::size_t flood = std::size_t{200} << 20;
  fake::Script{.stdoutText = "\n{\"type\":\"result\"}\n", .outBytes = flood}.writeTo(fakeDir);
  ASSERT_TRUE(complete());  // the first run brings the helper to its working size
  const long before = rssKiB();
  auto r = complete();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("exit"), 0);
  EXPECT_EQ(r->at("output").as_string().size(), 1500u);
  // Its first line is longer than the reader takes, so reading stops there.
  EXPECT_EQ(r->at("result"), nullptr);
  const long peak = statusKiB(pid, "VmHWM");
  const long after = rssKiB();
  std::printf("200 MiB of output: resident %ld KiB before, %ld KiB peak, %ld KiB after\n", before,
              peak, after);
  if (!sanitized) {
    EXPECT_LE(peak, before + 2 * static_cast<long>(flood >> 10));
    EXPECT_LE(after, before + 2048);
  }
  EXPECT_TRUE(answersAtOnce());
}

// A page that reads nothing of its stream while claude writes 200 MiB of events: the helper
// holds its bound of records and no more, drops the rest and says how many, and the final
// reply is still the run's.
TEST_F(Loaded, StalledStreamReaderKeepsMemoryBounded) {
  constexpr std::size_t flood = std::size_t{200} << 20;
  fake::Script{.stdoutText = "{\"type\":\"result\",\"n\":1}\n", .eventBytes = flood}.writeTo(
      fakeDir);
  const std::string streamed =
      "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAccept: application/x-ndjson\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    // A first streamed run brings the helper to its working size.
    fake::Script{.stdoutText = "{\"type\":\"result\"}\n"}.writeTo(fakeDir);
    testutil::StreamReader warm(port, streamed);
    while (warm.nextLine()) {
    }
    fake::Script{.stdoutText = "{\"type\":\"result\",\"n\":1}\n", .eventBytes = flood}.writeTo(
        fakeDir);
  }
  const long before = rssKiB();
  testutil::StreamReader s(port, streamed);
  ASSERT_TRUE(s.sent());
  // The program gets all of its output written: the helper reads on while the page does not.
  ASSERT_TRUE(eventually(
      [&] { return fake::Record::read(fakeDir, 1) && fake::Record::read(fakeDir, 1)->finished; },
      120s));
  const long peak = statusKiB(pid, "VmHWM");
  std::size_t events = 0, dropped = 0;
  std::optional<json::object> last;
  while (auto r = s.next(30s)) {
    std::string type(r->at("type").as_string());
    if (type == "event") ++events;
    if (type == "dropped") dropped += static_cast<std::size_t>(r->at("events").as_int64());
    last = r;
  }
  EXPECT_TRUE(s.ended());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("type"), "reply");
  EXPECT_EQ(last->at("reply").at("exit"), 0);
  EXPECT_EQ(last->at("reply").at("result"), json::parse(R"({"n":1,"type":"result"})"));
  EXPECT_GT(dropped, 0u);
  // Every event line was either sent or counted: 1 KiB each, and the result.
  EXPECT_EQ(events + dropped, (flood + 1023) / 1024 + 1);
  std::printf(
      "stalled stream of 200 MiB of events: resident %ld KiB before, %ld KiB peak; "
      "%zu events sent, %zu dropped\n",
      before, peak, events, dropped);
  // The stream's bound (1 MiB), a line being read (1 MiB at most) and the run's buffers.
  if (!sanitized) {
    EXPECT_LE(peak, before + 8 * 1024);
  }
}

// A result line of "<" is six times its size once written back: past the bound on the written
// form it is not passed on, and the run costs no more than about three times its line.
TEST_F(Loaded, ResultWhoseEscapedFormIsPastTheBoundIsNotPassedOn) {
  constexpr std::size_t text = std::size_t{16} << 20;
  fake::Script{.stdoutText = R"({"type":"result","n":1})"
                             "\n"
                             R"({"type":"result","result":")" +
                             std::string(text, '<') + "\"}\n"}
      .writeTo(fakeDir);
  const long before = rssKiB();
  auto r = complete();
  ASSERT_TRUE(r);
  EXPECT_EQ(json::serialize(r->at("result")), R"({"n":1,"type":"result"})");
  const long peak = statusKiB(pid, "VmHWM");
  std::printf("16 MiB result line of '<': resident %ld KiB before, %ld KiB at the peak\n", before,
              peak);
  if (!sanitized) {
    EXPECT_LE(peak, before + 3 * static_cast<long>(text >> 10));
  }
}

TEST_F(Loaded, FaultsAreAnsweredAndTheHelperGoesOn) {
  // A child killed from outside: a finished run with the signal's exit code.
  fake::Script{.sleepBeforeMs = -1}.writeTo(fakeDir);
  {
    std::optional<json::object> reply;
    std::thread t([&] { reply = complete(); });
    ASSERT_TRUE(fake::Record::waitFor(fakeDir, 0, "argv"));
    ::kill(static_cast<pid_t>(fake::Record::read(fakeDir, 0)->pid), SIGKILL);
    t.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::serialize(*reply), R"({"exit":137,"output":"","result":null})");
  }

  // The work folder deleted during a run, and then between runs.
  fake::Script{.stdoutText = "{\"type\":\"result\"}\n", .sleepBeforeMs = 300}.writeTo(fakeDir);
  {
    std::optional<json::object> reply;
    std::thread t([&] { reply = complete(); });
    ASSERT_TRUE(fake::Record::waitFor(fakeDir, 1, "argv"));
    fs::remove_all(workdir);
    t.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("exit"), 0);
  }
  auto again = complete();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("exit"), 0);

  // The temporary folder unwritable: root writes anywhere, so it becomes a file instead.
  fs::remove_all(tmp);
  if (::geteuid() == 0) {
    fake::writeFile(tmp, "");
  } else {
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto refused = complete();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("error"), "failed");
  EXPECT_EQ(refused->at("message").as_string().rfind("Could not prepare the request: ", 0), 0u)
      << refused->at("message");
  EXPECT_TRUE(answersAtOnce());

  fs::remove_all(tmp);
  fs::create_directories(tmp);
  auto back = complete();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("exit"), 0);
  EXPECT_TRUE(promptFiles().empty());
  EXPECT_TRUE(children().empty());
}

// Every place taken by a local process that trickles headers and bodies or waits with its
// completions: a page's new connection still gets its answer, never a reset.
TEST_F(Loaded, FullTableOfTricklingConnectionsStillAnswersAPage) {
  fake::Script{.sleepBeforeMs = -1, .record = false}.writeTo(fakeDir);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string header = raw("GET", "/");
  const std::string complete = raw("POST", "/v1/complete", {}, body);
  const std::string post = complete.substr(0, complete.size() - body.size() / 2);
  std::vector<int> fds;
  for (int i = 0; i < 900; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A header begun, a body begun, or whole completions pipelined to wait for a slot.
    const std::string what = i % 3 == 0   ? header.substr(0, 20)
                             : i % 3 == 1 ? post
                                          : complete + complete;
    ASSERT_EQ(::send(fd, what.data(), what.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(what.size()));
    fds.push_back(fd);
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testutil::Conn c(port);
    ASSERT_TRUE(c.send(raw("GET", "/", {"Origin: " + page})));
    auto r = c.readResponse();
    ASSERT_TRUE(r) << "no reply";
    if (r->status == 503) {
      EXPECT_EQ(json::parse(r->body).at("error"), "busy");
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(replyFits("root", r->status, r->body)) << r->body;
    }
  }
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(eventually([&] { return children().empty(); })) << children().size();
}

// A client that never reads its 20 MB reply loses its connection once the write limit (30 s)
// passes without progress, and what the reply held goes with it.
TEST_F(LoadedSlow, UnreadReplyIsClosedAndItsMemoryReturned) {
  const std::string result =
      R"({"type":"result","result":")" + std::string(20 << 20, 'r') + "\"}\n";
  fake::Script{.stdoutText = result, .record = false}.writeTo(fakeDir);
  ASSERT_TRUE(complete());  // the first run brings the helper to its working size
  auto sockets = [&] {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      if (fs::read_symlink(it->path(), lec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return sockets() == 1; }));  // the listener alone
  const long before = rssKiB();

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = raw("POST", "/v1/complete", {}, body);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  auto sent = Clock::now();
  ASSERT_TRUE(eventually([&] { return sockets() == 2; }));
  EXPECT_TRUE(eventually([&] { return sockets() == 1; }, 60s));
  auto closedAfter = std::chrono::duration<double>(Clock::now() - sent).count();
  ::close(fd);
  const long after = rssKiB();
  std::printf("unread 20 MB reply: closed after %.1f s; resident %ld KiB before, %ld KiB after\n",
              closedAfter, before, after);
  EXPECT_GE(closedAfter, 29.0);
  if (!sanitized) {
    EXPECT_LE(after, before + 1024);
  }
  EXPECT_TRUE(answersAtOnce());
}

// Forty completions of 8 MiB of "<" (six bytes each once escaped for claude) behind one slow
// run: the requests in flight stay within the memory budget, and every one is answered, run
// or told the helper is busy.
TEST(LoadedMemory, WaitingRequestsStayWithinTheMemoryBudget) {
  testutil::HelperFolders folders;
  fake::Script{.sleepBeforeMs = 300, .record = false}.writeTo(folders.fakeDir);
  const unsigned short port = testutil::freePort();
  testutil::Background helper(testutil::programJob(
      HELPER_BIN, {"--port", std::to_string(port), "--parallel", "1", "--claude", FAKE_CLAUDE},
      {"TMPDIR=" + folders.tmp, std::string(fake::dirVar) + "=" + folders.fakeDir}));
  ASSERT_TRUE(testutil::waitForPort(port));
  auto pids = processesOf(HELPER_BIN, "TMPDIR=" + folders.tmp);
  ASSERT_EQ(pids.size(), 1u);

  const std::string content = R"({"system":"s","content":[{"type":"text","text":")" +
                              std::string(8 << 20, '<') +
                              R"("}],"schema":{"type":"object"},"model":"sonnet"})";
  const std::string request =
      "POST /v1/complete HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
  std::mutex mu;
  std::map<std::string, int> outcomes;
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&] {
      // One slot, and each run feeds 48 MiB of input: in a sanitizer's build the last of them
      // waits well past the usual time for its reply.
      testutil::Conn c(port);
      std::optional<testutil::Response> r;
      bool sent = c.send(request);
      // A request refused while its body comes may see its send fail; its reply is there.
      r = c.readResponse(sanitized ? 300s : 120s);
      std::string outcome = sent ? "no reply" : "not sent, no reply";
      if (r) {
        boost::system::error_code ec;
        json::value v = json::parse(r->body, ec);
        if (r->status != 200 || ec || !v.is_object()) {
          outcome = std::to_string(r->status) + " " + r->body.substr(0, 200);
        } else if (v.get_object().contains("exit")) {
          outcome = "finished";
        } else {
          outcome = std::string(v.at("error").as_string()) + ": " +
                    std::string(v.at("message").as_string());
        }
      }
      std::lock_guard lock(mu);
      ++outcomes[outcome];
    });
  }
  for (auto& t : clients) t.join();
  const long peak = statusKiB(pids[0], "VmHWM");
  std::string figures;
  for (auto& [o, n] : outcomes) figures += "\n  " + std::to_string(n) + " " + o;
  std::printf("40 completions of 8 MiB of '<': peak resident %ld KiB;%s\n", peak, figures.c_str());
  for (auto& [o, n] : outcomes) {
    EXPECT_TRUE(o == "finished" || o.rfind("busy: ", 0) == 0) << o;
  }
  EXPECT_GT(outcomes["finished"], 0);
  EXPECT_GT(outcomes["busy: The helper has too much waiting to take this request; try again "
                     "shortly."],
            0);
  if (!sanitized) {
    EXPECT_LT(peak, 700 * 1024);
  }
}

// Bodies that together need more memory than the helper may have: the ones that find none are
// answered and closed, and the helper serves on.
TEST(LoadedMemory, RunningOutOfMemoryEndsARequestNotTheHelper) {
  if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs more than the limit";
  testutil::HelperFolders folders;
  const unsigned short port = testutil::freePort();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  testutil::Background helper(
      testutil::programJob("/usr/bin/prlimit",
                           {"--as=" + std::to_string(400 << 20), "--", HELPER_BIN, "--port",
                            std::to_string(port), "--claude", FAKE_CLAUDE},
                           {"TMPDIR=" + folders.tmp}));
  ASSERT_TRUE(testutil::waitForPort(port));

  // Twenty bodies of 32 MiB, each one byte short, so that none is served and each is held.
  const std::size_t size = std::size_t{32} << 20;
  const std::string head = "POST /v1/complete HTTP/1.1\r\n" + host +
                           "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  const std::string almost(size - 1, 'x');
  std::vector<std::unique_ptr<testutil::Conn>> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<testutil::Conn>(port));
    ASSERT_TRUE(conns.back()->send(head));
    conns.back()->send(almost);  // fails once the helper has answered and closed
  }
  int refused = 0;
  for (auto& c : conns) {
    auto r = c->readResponse(500ms);
    if (r) {
      // Refused by the memory budget of requests in flight (200 "busy") or, past it, by the
      // allocator (503 "busy").
      EXPECT_TRUE(r->status == 200 || r->status == 503) << r->status;
      EXPECT_NE(r->body.find("\"error\":\"busy\""), std::string::npos) << r->body;
      ++refused;
    }
  }
  EXPECT_GT(refused, 0) << "the limit was never reached";
  auto r = testutil::request(port, "GET / HTTP/1.1\r\n" + host + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
