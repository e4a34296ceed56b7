/*
 * Runs requests through the helper in memory, without a socket, and checks statuses, headers and
 * bodies. makeRequest builds a request, serve passes it through ServeHTTP and parses the reply,
 * and newTestHelper supplies a helper with one allowed origin and port 47321, which the tables of
 * hosts and headers rely on. Its runClaude is a stub that returns an empty result. One test calls
 * the handler's callbacks itself to reach a reply that ServeHTTP does not give.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "helper/helper.h"

namespace {

using helper::Helper;
namespace json = boost::json;

struct Sent {
  int status;
  base::HTTPReply reply;
  json::value body;  // null when the reply has none
};

base::HTTPRequest makeRequest(std::string method, std::string path, std::string host,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  base::HTTPRequest r;
  r.method = std::move(method);
  // Copied here and moved on the next line; the other order would copy a moved-from string.
  r.path = path;
  r.target = std::move(path);
  r.host = std::move(host);
  r.headers = std::move(headers);
  r.context = base::Context::WithCancel(base::Context::Background());
  return r;
}

// Takes the request by value because ServeHTTP moves its body out for a completion. A body that is
// not valid JSON makes parse throw, which fails the test.
Sent serve(Helper& h, base::HTTPRequest r) {
  Sent s;
  h.ServeHTTP(s.reply, r);
  s.status = s.reply.status;
  if (!s.reply.body.empty()) s.body = json::parse(s.reply.body);
  return s;
}

std::unique_ptr<Helper> newTestHelper() {
  auto h = helper::NewHelper({"https://app.test"}, 47321, "/nonexistent/claude.exe", 2);
  h->runClaude = [](auto&&...) { return claude::runResult{}; };
  return h;
}

TEST(NewHelper, NormalisesOriginsAndRaisesParallel) {
  struct Case {
    int parallel, capacity;
  };
  // Anything below 1 gives one slot; 5 stays 5.
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{-7, 1}, Case{5, 5}}) {
    EXPECT_EQ(helper::NewHelper({}, 1, "", c.parallel)->slots.capacity(), c.capacity);
  }
  // Surrounding white space and trailing slashes go, so the first two entries become one. The
  // empty entry stays, and four entries give a set of three.
  auto h = helper::NewHelper({" \thttps://a.test//\n", "https://a.test", "", "http://b.test/"},
                             47321, "x", 2);
  EXPECT_EQ(h->Origins, (std::set<std::string>{"", "https://a.test", "http://b.test"}));
  EXPECT_EQ(h->Port, 47321);
  EXPECT_EQ(h->ClaudeBin, "x");
  EXPECT_FALSE(h->health);
  EXPECT_NE(h->Workdir.find("lumetra-claude-helper"), std::string::npos);
}

TEST(HostOK, AcceptsOnlyLoopbackNamesWithThePort) {
  auto h = newTestHelper();
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:47321", true},   {"localhost:47321", true},   {"[::1]:47321", true},
      {"LOCALHOST:47321", false},  {"127.0.0.1", false},        {"127.0.0.1:80", false},
      {"evil.test:47321", false},  {"127.0.0.1:047321", false}, {"", false},
      {"::1:47321", false},        {"[::1]47321", false},       {"[::1:47321", false},
      {"[127.0.0.1]:47321", true}, {"127.0.0.1:47321:", false}, {":47321", false},
      {"localhost.:47321", false}, {"[localhost]:47321", true},
  };
  for (const auto& c : cases) EXPECT_EQ(h->hostOK(c.host), c.ok) << c.host;
}

TEST(ServeHTTP, RefusalsAndRoutes) {
  auto h = newTestHelper();
  const std::string host = "127.0.0.1:47321";
  const std::pair<std::string, std::string> allowed{"Origin", "https://app.test"};
  struct Case {
    std::string method, path, host;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;  // "" for a reply without an error word
    bool cors;
  };
  // The first two rows send an allowed origin and still expect no CORS headers, as the host is
  // checked before it. Origins match by case, and a leading space is not trimmed. Of two Origin
  // headers the first counts: it is empty, so the request passes as one without an origin. Past
  // the origin check even a 404 carries the CORS headers, so a page can read the error.
  const Case cases[] = {
      {"GET", "/", "evil.test:47321", {allowed}, 403, "host", false},
      {"OPTIONS", "/", "localhost:1", {allowed}, 403, "host", false},
      {"GET", "/", host, {{"Origin", "https://evil.test"}}, 403, "origin", false},
      {"GET", "/", host, {{"Origin", "https://APP.test"}}, 403, "origin", false},
      {"GET", "/", host, {{"Origin", " https://app.test"}}, 403, "origin", false},
      {"GET", "/", host, {}, 200, "", false},
      {"DELETE", "/", host, {allowed}, 200, "", true},
      {"GET", "/", host, {{"Origin", ""}, {"Origin", "https://evil.test"}}, 200, "", false},
      {"GET", "/", host, {{"Origin", "https://app.test//"}}, 200, "", true},
      {"POST", "/v1/health", host, {}, 404, "not_found", false},
      {"GET", "/v1/complete", host, {allowed}, 404, "not_found", true},
      {"get", "/v1/health", host, {}, 404, "not_found", false},
      {"GET", "/v1/health/", host, {}, 404, "not_found", false},
      {"GET", "/nothing", host, {}, 404, "not_found", false},
      {"POST", "/v1/complete", host, {allowed}, 403, "header", true},
      {"POST", "/v1/complete", host, {allowed, {"X-Lumetra-Helper", ""}}, 403, "header", true},
      // Served: the route answers; with no program found that is "not_installed" after the
      // body checks, and the body here is empty, so decoding refuses it first.
      {"POST", "/v1/complete", host, {}, 400, "bad_request", false},
      {"POST",
       "/v1/complete",
       host,
       {allowed, {"X-Lumetra-Helper", "1"}},
       400,
       "bad_request",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.host);
    Sent s = serve(*h, makeRequest(c.method, c.path, c.host, c.headers));
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(s.reply.header("Cache-Control"), "no-store");
    ASSERT_TRUE(s.body.is_object());
    const auto& o = s.body.get_object();
    if (c.error.empty()) {
      EXPECT_FALSE(o.contains("error"));
    } else {
      EXPECT_EQ(o.at("error"), c.error.c_str());
      EXPECT_EQ(o.size(), 2u);
      EXPECT_TRUE(o.at("message").is_string());
    }
    EXPECT_EQ(s.reply.header("Access-Control-Allow-Origin").has_value(), c.cors);
    EXPECT_EQ(s.reply.header("Vary").has_value(), c.cors);
    // These belong to a preflight; the one OPTIONS row is refused at the host check before they
    // are set.
    EXPECT_FALSE(s.reply.header("Access-Control-Allow-Methods").has_value());
  }
}

TEST(ServeHTTP, MessagesAndBodies) {
  // Given b first, yet the message below lists a first: Origins is an ordered set.
  auto h = helper::NewHelper({"https://b.test", "https://a.test"}, 8080, "", 1);
  EXPECT_EQ(serve(*h, makeRequest("GET", "/", "localhost:1")).reply.body,
            "{\"error\":\"host\",\"message\":\"Use http://127.0.0.1:8080.\"}\n");
  // Browsers send the word "null" for an opaque origin, such as a sandboxed frame. It is not
  // empty, so it is looked up and refused.
  EXPECT_EQ(serve(*h, makeRequest("GET", "/", "localhost:8080", {{"Origin", "null"}})).reply.body,
            "{\"error\":\"origin\",\"message\":\"This helper answers only https://a.test, "
            "https://b.test.\"}\n");
  // The route "/" does not look at the method, so PUT is answered too.
  EXPECT_EQ(serve(*h, makeRequest("PUT", "/", "localhost:8080")).reply.body,
            "{\"helper\":\"1.0.0\",\"name\":\"lumetra Claude helper\"}\n");
  EXPECT_EQ(serve(*h, makeRequest("GET", "/x", "localhost:8080")).reply.body,
            "{\"error\":\"not_found\",\"message\":\"Unknown address.\"}\n");
  // The lookup drops the slash, and the reply repeats it.
  auto header = serve(
      *h, makeRequest("POST", "/v1/complete", "localhost:8080", {{"Origin", "https://a.test/"}}));
  EXPECT_EQ(header.reply.body,
            "{\"error\":\"header\",\"message\":\"Missing X-Lumetra-Helper.\"}\n");
  EXPECT_EQ(header.reply.header("Access-Control-Allow-Origin"), "https://a.test/");
  EXPECT_EQ(header.reply.header("Vary"), "Origin");
}

// A request that could not be given a thread of its own is told so, in the error shape, and
// keeps the CORS headers its checks set.
TEST(ServeHTTP, NoThreadIsBusy) {
  auto h = newTestHelper();
  base::Handler handler = helper::httpHandler(*h);
  auto req = makeRequest("POST", "/v1/complete", "127.0.0.1:47321",
                         {{"Origin", "https://app.test"}, {"X-Lumetra-Helper", "1"}});
  base::HTTPReply reply;
  // Header must run first on the same reply, since it sets the CORS header that noThread then
  // leaves in place.
  ASSERT_EQ(handler.header(reply, req), base::Step::start);
  handler.noThread(reply, req);
  // Busy is answered with 200; the error word in the body tells it from a success.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "https://app.test");
  auto body = json::parse(reply.body);
  EXPECT_EQ(body.at("error"), "busy");
  EXPECT_TRUE(body.at("message").as_string().ends_with("."));
}

TEST(ServeHTTP, Preflight) {
  auto h = newTestHelper();
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool cors, privateNetwork;
  };
  // A preflight is answered for any path, and without an Origin too, then with no CORS origin. The
  // private network header must be exactly "true": "TRUE" and "true " get no permission back.
  const Case cases[] = {
      {"/v1/complete", {{"Origin", "https://app.test"}}, true, false},
      {"/anything", {{"Origin", "https://app.test"}}, true, false},
      {"/v1/complete", {}, false, false},
      {"/v1/complete",
       {{"Origin", "https://app.test"}, {"Access-Control-Request-Private-Network", "true"}},
       true,
       true},
      {"/v1/complete",
       {{"Origin", "https://app.test"}, {"Access-Control-Request-Private-Network", "TRUE"}},
       true,
       false},
      {"/", {{"Access-Control-Request-Private-Network", "true "}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Sent s = serve(*h, makeRequest("OPTIONS", c.path, "localhost:47321", c.headers));
    EXPECT_EQ(s.status, 204);
    EXPECT_TRUE(s.reply.body.empty());
    // The preflight branch does not go through writeJSON, so no type is set.
    EXPECT_FALSE(s.reply.header("Content-Type").has_value());
    EXPECT_EQ(s.reply.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(s.reply.header("Access-Control-Allow-Headers"), "Content-Type, X-Lumetra-Helper");
    EXPECT_EQ(s.reply.header("Access-Control-Max-Age"), "600");
    EXPECT_EQ(s.reply.header("Access-Control-Allow-Origin").has_value(), c.cors);
    EXPECT_EQ(s.reply.header("Access-Control-Allow-Private-Network").has_value(), c.privateNetwork);
    // Without this header a browser keeps the reply to a request with credentials from the page.
    EXPECT_FALSE(s.reply.header("Access-Control-Allow-Credentials").has_value());
  }
}

}  // namespace
