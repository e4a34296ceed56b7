// Reading, writing and freeing JSON nested 10,000 levels deep must fit a thread with a 1 MiB
// stack: Boost.JSON's parser takes some stack per level (about 650 KiB here at that depth),
// and nothing of ours may add to it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/json.h"
#include "claude/output.h"
#include "helper/helper.h"
#include "helper/request.h"
#include "helper/result.h"
#include "testutil.h"

namespace {

// Sanitizer builds pad every frame with red zones, so their stack use says nothing about the
// shipped build's: they get the 8 MiB of a default thread and check only that nothing breaks.
#ifdef HELPER_SANITIZED
constexpr std::size_t stackBytes = 8 << 20;
#else
constexpr std::size_t stackBytes = 1 << 20;
#endif

void onSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::string deep(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "[" : R"({"a":)";
  s += "1";
  for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "]" : "}";
  return s;
}

}  // namespace

TEST(SmallStack, DeepRequest) {
  const std::string body = R"({"system":"s","model":"m","content":[{"type":"text"},)" + deep(9998) +
                           R"(],"schema":)" + deep(9999) + "}";
  onSmallStack([&] {
    auto d = helper::decodeRequest(body, false);
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(helper::checkRequest(*d).message(), "a content part is not valid");
    d->Content = {R"({"type":"text"})"};
    EXPECT_TRUE(helper::checkRequest(*d).ok());
    EXPECT_FALSE(helper::decodeRequest(body.substr(0, body.size() - 1) + "]}", false).ok());
  });
}

TEST(SmallStack, DeepOutput) {
  const std::string skipped = R"({"type":"x","d":)" + deep(9999) + "}\n";
  const std::string broken = R"({"type":"result","d":)" + deep(9999) + ",}\n";
  const std::string kept = R"({"type":"result","d":)" + deep(9999) + "}\n";
  onSmallStack([&] {
    auto r = std::move(helper::lastResult(claude::lastResultLine(kept + skipped + broken)).value());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->at("d").is_object());
    base::destroyDeep(boost::json::value(std::move(*r)));
  });
}

TEST(SmallStack, DeepResultThroughTheRoute) {
  // The whole way of a completion's reply: the event read from the output, the reply written
  // and freed.
  testutil::TempDir dir;
  const std::string bin = (std::filesystem::path(dir.path()) / "claude.exe").string();
  std::ofstream(bin) << "";
  auto h = helper::NewHelper({"https://app.test"}, 47321, bin, 1);
  h->Workdir = (std::filesystem::path(dir.path()) / "work").string();
  const std::string out = R"({"type":"result","d":)" + deep(9998) + "}\n";
  h->runClaude = [&](auto&&...) { return testutil::ran(0, out, "", {}); };
  base::HTTPRequest req;
  req.method = "POST";
  req.target = req.path = "/v1/complete";
  req.host = "127.0.0.1:47321";
  req.headers = {{"Origin", "https://app.test"}, {"X-Lumetra-Helper", "1"}};
  req.body = R"({"system":"s","content":[{"type":"text"}],"schema":{},"model":"m"})";
  req.context = base::Context::WithCancel(base::Context::Background());
  base::HTTPReply reply;
  onSmallStack([&] { h->ServeHTTP(reply, req); });
  EXPECT_EQ(reply.status, 200);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply.body, ec, {}, base::parseOptions());
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(v.at("exit"), 0);
  EXPECT_EQ(v.at("result").at("type"), "result");
  EXPECT_TRUE(v.at("result").at("d").is_object());
  base::destroyDeep(std::move(v));
}
