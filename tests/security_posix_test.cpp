// What a hostile page, input or other user of the computer can do to the real program over
// loopback HTTP: preflights and simple requests from elsewhere start nothing and get no CORS
// permission, another user's connections are closed unread, another user's program on the port
// is no copy, secrets reach no child, prompt files stay private and go away after every
// outcome, and crafted members stay single arguments.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.h"
#include "fake_claude.h"
#include "helper/helper.h"
#include "programs.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const std::string page = "https://app.test";
const std::string body =
    R"({"system":"s","content":[{"type":"text","text":"t"}],"schema":{},"model":"sonnet"})";

// Another user of the computer: "nobody".
constexpr uid_t otherUser = 65534;

// Runs fn in a forked child as the other user, and gives its exit status (-1 when it could
// not become that user or did not exit). fn makes only system calls: the test has threads.
int asOtherUser(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(otherUser) != 0 || ::setuid(otherUser) != 0) {
      ::_exit(100);
    }
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) != 100 ? WEXITSTATUS(status) : -1;
}

int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends `request` on `times` connections of their own: 0 when each was closed without a byte
// of reply, 1 when one got a reply, 2 when one could not connect.
int closedUnanswered(unsigned short port, const std::string& request, int times) {
  for (int i = 0; i < times; ++i) {
    int fd = connectTo(port);
    if (fd < 0) return 2;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    ::close(fd);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return 1;
  }
  return 0;
}

class Hostile : public ::testing::Test, protected testutil::ServedHelper {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start({"--origin", page, "--claude", FAKE_CLAUDE},
                      {"anthropic_api_key=k1", "ANTHROPIC_AUTH_TOKEN=k2"}));
  }

  std::string raw(const std::string& head, const std::string& content = "",
                  const std::string& type = "application/json") const {
    std::string r = head + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!content.empty()) {
      r += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(content.size()) +
           "\r\n";
    }
    return r + "\r\n" + content;
  }

  std::vector<fs::path> prompts() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(workdir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }
};

TEST_F(Hostile, OtherPagesGetNoPermissionAndStartNothing) {
  const std::string preflight = "OPTIONS /v1/complete HTTP/1.1\r\nOrigin: ";
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"preflight from another page", raw(preflight + "https://evil.test"), 403},
      {"preflight under a rebound name",
       "OPTIONS /v1/complete HTTP/1.1\r\nHost: evil.test:" + std::to_string(port) +
           "\r\nOrigin: https://evil.test\r\n\r\n",
       403},
      // Forms and text/plain bodies go out without a preflight: the missing header stops them.
      {"simple POST from the page",
       raw("POST /v1/complete HTTP/1.1\r\nOrigin: " + page, body, "text/plain"), 403},
      {"simple form POST from the page",
       raw("POST /v1/complete HTTP/1.1\r\nOrigin: " + page, body,
           "application/x-www-form-urlencoded"),
       403},
      {"simple POST from another page",
       raw("POST /v1/complete HTTP/1.1\r\nOrigin: https://evil.test", body, "text/plain"), 403},
      {"empty marker header",
       raw("POST /v1/complete HTTP/1.1\r\nOrigin: " + page + "\r\nX-Lumetra-Helper: ", body), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testutil::request(port, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    bool fromPage = c.request.find("Origin: " + page) != std::string::npos &&
                    c.request.find("evil.test") == std::string::npos;
    EXPECT_EQ(r->header("Access-Control-Allow-Origin").has_value(), fromPage);
    EXPECT_FALSE(r->header("Access-Control-Allow-Methods"));
  }
  EXPECT_EQ(fake::Record::count(fakeDir), 0);
}

TEST_F(Hostile, SecretsReachNoChild) {
  fake::Script{.stdoutText = "{\"type\":\"result\"}\n"}.writeTo(fakeDir);
  ASSERT_TRUE(testutil::request(port, raw("POST /v1/complete HTTP/1.1", body)));
  ASSERT_TRUE(testutil::request(port, raw("GET /v1/health HTTP/1.1")));
  ASSERT_EQ(fake::Record::count(fakeDir), 3);  // the completion and both probes
  for (int n = 0; n < 3; ++n) {
    auto rec = fake::Record::read(fakeDir, n);
    ASSERT_TRUE(rec);
    SCOPED_TRACE(rec->mode);
    for (const std::string& e : rec->env) {
      EXPECT_EQ(e.find("k1"), std::string::npos) << e;
      EXPECT_EQ(e.find("k2"), std::string::npos) << e;
    }
  }
}

TEST_F(Hostile, PromptFilesArePrivateAndGoneAfterEveryOutcome) {
  enum class End { finish, fail, killed, pageGone };
  for (End end : {End::finish, End::fail, End::killed, End::pageGone}) {
    SCOPED_TRACE(static_cast<int>(end));
    fs::remove_all(fakeDir);
    // Runs that end by themselves wait at the gate until their prompt file has been looked at.
    bool ownEnd = end == End::finish || end == End::fail;
    fake::Script{
        .exitCode = end == End::fail ? 3 : 0, .sleepBeforeMs = ownEnd ? 0 : -1, .gate = ownEnd}
        .writeTo(fakeDir);
    testutil::Conn c(port);
    ASSERT_TRUE(c.send(raw("POST /v1/complete HTTP/1.1", body)));
    ASSERT_TRUE(fake::Record::waitFor(fakeDir, 0, "argv"));
    auto files = prompts();
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(workdir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    pid_t child = static_cast<pid_t>(fake::Record::read(fakeDir, 0)->pid);
    if (ownEnd) fake::openGate(fakeDir);
    if (end == End::pageGone) c.close();
    if (end == End::killed) ::kill(child, SIGKILL);
    if (end != End::pageGone) {
      auto r = c.readResponse(10s);
      ASSERT_TRUE(r);
      EXPECT_EQ(json::parse(r->body).at("exit"), end == End::fail     ? 3
                                                 : end == End::killed ? 137
                                                                      : 0);
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!prompts().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(prompts().empty());
  }
}

// Another user of the machine made the work folder's fixed name first: nothing is written
// into it and nothing runs there, and the reply names the folder.
TEST_F(Hostile, WorkFolderThatIsNotPrivateIsNotUsed) {
  struct Case {
    const char* why;
    std::function<bool()> takeOver;  // false: cannot be set up here
  };
  const std::string planted = workdir + "-planted";
  const Case cases[] = {
      {"it is a symbolic link",
       [&] {
         return fs::create_directory(planted) && ::chmod(planted.c_str(), 0700) == 0 &&
                ::symlink(planted.c_str(), workdir.c_str()) == 0;
       }},
      {"writable by group or others",
       [&] { return ::mkdir(workdir.c_str(), 0700) == 0 && ::chmod(workdir.c_str(), 0777) == 0; }},
      {"owned by another user",
       [&] {
         return ::geteuid() == 0 && ::mkdir(workdir.c_str(), 0700) == 0 &&
                ::chown(workdir.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(workdir);
    fs::remove_all(planted);
    if (!c.takeOver()) {
      std::cout << "not checked here: " << c.why << "\n";
      continue;
    }
    fake::Script{.stdoutText = "{\"type\":\"result\"}\n"}.writeTo(fakeDir);
    auto r = testutil::request(port, raw("POST /v1/complete HTTP/1.1", body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body,
              base::toJSON(json::object{{"error", "failed"},
                                        {"message", "Could not prepare the request: work folder " +
                                                        workdir + " is not private: " + c.why}}) +
                  "\n");
    EXPECT_EQ(fake::Record::count(fakeDir), 0);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(fs::exists(planted) ? planted : workdir, ec));
  }
  // The probes do not start either: the program is there, but nothing more is known.
  fs::remove_all(workdir);
  ASSERT_TRUE(cases[1].takeOver());
  auto h = testutil::request(port, raw("GET /v1/health HTTP/1.1"));
  ASSERT_TRUE(h);
  EXPECT_EQ(json::parse(h->body),
            json::parse(R"({"helper":"1.0.0","installed":true,"logged_in":false,"path":")" +
                        std::string(FAKE_CLAUDE) + "\"}"));
  EXPECT_EQ(fake::Record::count(fakeDir), 0);
}

TEST_F(Hostile, CraftedMembersStaySingleArguments) {
  fake::Script{}.writeTo(fakeDir);
  const std::string schema =
      R"({"description":"x\" --tools Bash \"y","enum":["a b","--model","c\\\" d","\n-p"]})";
  auto crafted = [&](const std::string& model) {
    return R"({"system":"s","content":[{"type":"text","text":"t"}],"schema":)" + schema +
           R"(,"model":")" + model + "\"}";
  };
  // A model name that reads as an option is refused before anything runs.
  for (std::string model : {"--dangerously-skip-permissions", "-x"}) {
    auto r = testutil::request(port, raw("POST /v1/complete HTTP/1.1", crafted(model)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json::parse(r->body).at("message"), "model is not valid");
  }
  EXPECT_EQ(fake::Record::count(fakeDir), 0);
  auto r = testutil::request(port, raw("POST /v1/complete HTTP/1.1", crafted("m-[1m]")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto rec = fake::Record::read(fakeDir);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->argv.size(), 21u);
  EXPECT_EQ(rec->argv[6], "--json-schema");
  EXPECT_EQ(rec->argv[7], schema);
  EXPECT_EQ(rec->argv[15], "--model");
  EXPECT_EQ(rec->argv[16], "m-[1m]");
  EXPECT_EQ(rec->argv[17], "--effort");
}

// Another user may make the name the helper once used in the shared temporary folder, or plant
// a link there: the helper's own folder has another name, so completions and health go on.
TEST_F(Hostile, FoldersPlantedUnderTheOldNameChangeNothing) {
  const std::string old = tmp + "/lumetra-claude-helper";
  const std::function<bool()> plants[] = {
      [&] { return ::symlink(workdir.c_str(), old.c_str()) == 0; },
      [&] { return ::mkdir(old.c_str(), 0777) == 0 && ::chmod(old.c_str(), 0777) == 0; },
      [&] {
        return ::geteuid() == 0 && ::mkdir(old.c_str(), 0700) == 0 &&
               ::chown(old.c_str(), 65534, 65534) == 0;
      },
  };
  int checked = 0;
  for (const auto& plant : plants) {
    fs::remove_all(old);
    if (!plant()) continue;
    ++checked;
    fake::Script{.stdoutText = "{\"type\":\"result\"}\n"}.writeTo(fakeDir);
    auto r = testutil::request(port, raw("POST /v1/complete HTTP/1.1", body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"exit":0,"output":"{\"type\":\"result\"}\n","result":{"type":"result"}})"
                       "\n");
  }
  EXPECT_GE(checked, 2);
  fake::Script{.stdoutText = "9.9.9\n"}.writeTo(fakeDir, fake::versionMode);
  auto h = testutil::request(port, raw("GET /v1/health HTTP/1.1"));
  ASSERT_TRUE(h);
  EXPECT_EQ(json::parse(h->body).at("version"), "9.9.9");
  fs::remove_all(old);
}

// The port is every user's: a program of another user gets its connections closed before a
// byte is read, however often it tries, runs nothing, and costs the helper no log line; the
// helper's own user is served as before.
TEST_F(Hostile, OtherUsersConnectionsAreClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client as another user";
  fake::Script{.stdoutText = "{\"type\":\"result\"}\n"}.writeTo(fakeDir);
  const std::string root = raw("GET / HTTP/1.1");
  const std::string complete = raw("POST /v1/complete HTTP/1.1", body);
  EXPECT_EQ(asOtherUser([&] {
              int r = closedUnanswered(port, root, 200);
              return r != 0 ? r : closedUnanswered(port, complete, 3);
            }),
            0);
  EXPECT_EQ(fake::Record::count(fakeDir), 0);
  auto r = testutil::request(port, root);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto c = testutil::request(port, complete);
  ASSERT_TRUE(c);
  EXPECT_EQ(json::parse(c->body).at("exit"), 0);
  EXPECT_EQ(testutil::lines(helper->stop().err).size(), 1u);
}

// Another user's program answering with the helper's own root reply holds the port: that is
// not this user's copy, so the helper fails and says whose the port is.
TEST(OtherUser, HelperOfAnotherUserOnThePortIsNoCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a listener as another user";
  const std::string content =
      R"({"helper":"1.0.0","name":")" + std::string(helper::helperName) + R"("})";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(otherUser) != 0 || ::setuid(otherUser) != 0) {
      ::_exit(1);
    }
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 16) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ::_exit(1);
    }
    unsigned short port = ntohs(at.sin_port);
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
    for (;;) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  unsigned short port = 0;
  bool listening = ::read(ready[0], &port, sizeof port) == sizeof port;
  ::close(ready[0]);
  if (listening) {
    claude::runResult r =
        testutil::runProgram(testutil::programJob(HELPER_BIN, {"--port", std::to_string(port)}));
    EXPECT_EQ(r.exitCode, 1);
    auto l = testutil::lines(r.err);
    ASSERT_EQ(l.size(), 2u) << r.err;
    EXPECT_EQ(l[1].substr(20),
              "port " + std::to_string(port) + " is held by a program of another user");
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(listening);
}

}  // namespace
