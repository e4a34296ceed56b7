// What a hostile page or input can do to the real program over loopback HTTP: preflights and
// simple requests from elsewhere start nothing and get no CORS permission, secrets reach no
// child, prompt files stay private and go away after every outcome, and crafted members stay
// single arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.h"
#include "fake_claude.h"
#include "programs.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const std::string page = "https://app.test";
const std::string body =
    R"({"system":"s","content":[{"type":"text","text":"t"}],"schema":{},"model":"sonnet"})";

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

}  // namespace
