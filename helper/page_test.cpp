/*
 * Tests the root page through the helper's own entry points, from the request's headers to the
 * finished HTML. A helper is built with a stubbed run function, a health report is usually placed
 * in its cache, and a request is then answered on the test's own thread. The first test settles
 * who gets HTML and who gets JSON, the second what the page says for each state of the report, and
 * the last the path taken when the cache is empty.
 */
#include "helper/page.h"

#include <gtest/gtest.h>

#include "helper/helper.h"

namespace {

using helper::Map;

// A browser's Accept value with text/html first, followed by other types and weights that the
// choice of page must ignore.
constexpr const char* chrome =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";

base::HTTPRequest request(std::string method, std::string host, base::HTTPHeaders headers) {
  base::HTTPRequest r;
  r.method = std::move(method);
  r.path = r.target = "/";
  r.host = std::move(host);
  r.headers = std::move(headers);
  // A live context that nothing here cancels, so the request counts as still wanted while it is
  // answered.
  r.context = base::Context::WithCancel(base::Context::Background());
  return r;
}

// The port matches the one in the Host values below. Replacing runClaude before any request means
// that a health check gets an empty result through it and does not start claude.
std::unique_ptr<helper::Helper> helperWith(std::vector<std::string> origins) {
  auto h = helper::NewHelper(origins, 47321, "/nonexistent/claude", 1);
  h->runClaude = [](auto&&...) { return claude::runResult{}; };
  return h;
}

// Stamps the report with the helper's own clock, so that it counts as fresh for the request that
// follows. It writes without taking mu, which holds only while no other thread uses the helper.
void cache(helper::Helper& h, Map report) {
  h.health = std::make_shared<const Map>(std::move(report));
  h.healthAt = h.now();
}

TEST(Page, OnlyANavigationGetsIt) {
  struct Case {
    std::string method;
    base::HTTPHeaders headers;
    bool page;
  };
  // The cases change one thing at a time: the order and spelling of the Accept types, the Origin
  // header, then the method. "text/htmlx" guards against a mere prefix match, and the empty Origin
  // must count as none.
  const Case cases[] = {
      {"GET", {{"Accept", chrome}}, true},
      {"GET", {{"Accept", "text/html, */*"}}, true},
      {"GET", {{"Accept", " TEXT/HTML ;q=0.9"}}, true},
      {"GET", {{"Accept", chrome}, {"Origin", ""}}, true},
      {"GET", {{"Accept", "*/*"}}, false},
      {"GET", {{"Accept", "application/json, text/html"}}, false},
      {"GET", {{"Accept", "text/htmlx"}}, false},
      {"GET", {}, false},
      {"GET", {{"Accept", chrome}, {"Origin", "https://app.test"}}, false},
      {"POST", {{"Accept", chrome}}, false},
      {"HEAD", {{"Accept", chrome}}, false},
  };
  auto h = helperWith({"https://app.test"});
  // With a report cached, the page cases are answered from it and need no health check.
  cache(*h, Map{{"helper", "1.0.0"}, {"installed", false}, {"logged_in", false}});
  for (const auto& c : cases) {
    // Names the failing case by its method and its first header's value; the case without headers
    // has none to read.
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].second));
    auto r = request(c.method, "127.0.0.1:47321", c.headers);
    EXPECT_EQ(helper::wantsPage(r), c.page);
    base::HTTPReply reply;
    h->ServeHTTP(reply, r);
    EXPECT_EQ(reply.status, 200);
    if (c.page) {
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    } else {
      // The root reply, byte for byte, whatever else the request says.
      EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(reply.body, "{\"helper\":\"1.0.0\",\"name\":\"lumetra Claude helper\"}\n");
      EXPECT_FALSE(reply.header("Content-Security-Policy"));
    }
  }

  // The Accept header alone would earn the page, so the 403 shows that the Host check comes before
  // the choice between page and JSON.
  base::HTTPReply foreign;
  auto r = request("GET", "evil.test:47321", {{"Accept", chrome}});
  h->ServeHTTP(foreign, r);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_NE(foreign.body.find("\"error\":\"host\""), std::string::npos);
}

TEST(Page, SaysClaudeCodesStateAndEscapesWhatItShows) {
  struct Case {
    const char* name;
    Map report;
    std::vector<std::string> shown, notShown;
  };
  const std::string notInstalled = "Claude Code is not installed";
  const std::string noVersion = "Claude Code did not tell its version";
  const std::string notLoggedIn = "Claude Code is not logged in";
  const std::string ready = "Claude Code is ready";
  // Each case lists texts that must appear and texts that must not, so a sentence for the wrong
  // state fails as surely as a missing one. The second case expects two bad sentences at once. In
  // the last, "<b>" cannot match the page's own body tag, so finding it would mean that the
  // version went in unescaped.
  const Case cases[] = {
      {"not installed",
       {{"helper", "1.0.0"}, {"installed", false}, {"logged_in", false}},
       {notInstalled, "https://docs.anthropic.com/en/docs/claude-code/setup"},
       {noVersion, notLoggedIn, ready, "<dt>Path"}},
      {"installed, no version, logged out",
       {{"helper", "1.0.0"}, {"installed", true}, {"logged_in", false}, {"path", "C:\\c\\claude"}},
       {noVersion, notLoggedIn, "C:\\c\\claude"},
       {notInstalled, ready}},
      {"ready",
       {{"helper", "1.0.0"},
        {"installed", true},
        {"logged_in", true},
        {"path", "/usr/bin/claude"},
        {"version", "2.1.3 <b>(Claude Code)</b>"},
        {"auth_method", "claude.ai"}},
       {ready, "2.1.3 &lt;b&gt;(Claude Code)&lt;/b&gt;", "yes (claude.ai)"},
       {notInstalled, noVersion, notLoggedIn, "<b>"}},
  };
  // The second origin tries to close an attribute and open a script. It ends in ">", so
  // NewHelper's trimming of trailing slashes leaves it whole.
  auto h = helperWith({"https://app.test", "https://x.test/\"><script>alert(1)</script>"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache(*h, c.report);
    base::HTTPReply reply;
    auto r = request("GET", "localhost:47321", {{"Accept", chrome}});
    h->ServeHTTP(reply, r);
    // Stops the test here on another status, since the checks below read the body as the page.
    ASSERT_EQ(reply.status, 200);
    const std::string& page = reply.body;
    for (const auto& s : c.shown) EXPECT_NE(page.find(s), std::string::npos) << s << "\n" << page;
    for (const auto& s : c.notShown) EXPECT_EQ(page.find(s), std::string::npos) << s;
    EXPECT_NE(page.find("lumetra Claude helper"), std::string::npos);
    EXPECT_NE(page.find("Version 1.0.0"), std::string::npos);
    EXPECT_NE(page.find("<li>https://app.test</li>"), std::string::npos);
    EXPECT_NE(page.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // The page has no script of its own, so a single match anywhere would come from unescaped
    // text.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    std::string_view csp = reply.header("Content-Security-Policy").value_or("");
    // rfind from position 0 can match only at the start, so this checks that the policy begins
    // with the strict default.
    EXPECT_EQ(csp.rfind("default-src 'none';", 0), 0u) << csp;
  }
}

// With no fresh report the page waits for a health check, as GET /v1/health does.
TEST(Page, ChecksHealthWhenNothingIsCached) {
  auto h = helperWith({"https://app.test"});
  auto r = request("GET", "127.0.0.1:47321", {{"Accept", chrome}});
  base::HTTPReply reply;
  // Calls the two steps separately, as the listener does: Header must hand the request on, because
  // an empty cache leaves it nothing to answer with at once.
  EXPECT_EQ(h->Header(reply, r), base::Step::serve);
  h->Serve(reply, r);
  EXPECT_NE(reply.body.find("Claude Code is not installed"), std::string::npos) << reply.body;
  // The report made for this page must also be left in the cache for later requests.
  EXPECT_TRUE(h->health);
}

}  // namespace
