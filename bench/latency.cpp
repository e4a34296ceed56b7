// Latency of a one-text-part completion through the helper, beside its floor: the same fake
// claude started by a plain posix_spawn with the same arguments, environment, folder and
// input, fed and drained. Samples alternate between the two so that both see the same machine.
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/bench.h"
#include "bench/completion.h"
#include "fake_claude.h"

int main(int argc, char** argv) {
  int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  bench::ServedHelper served(2, 0);
  if (!served.ok()) return 1;
  const std::string& fakeDir = served.fakeDir;

  bench::Completion c;
  c.system = "Answer in one word.";
  c.texts = {"What colour is the sky?"};
  c.schema = R"({"type":"object","properties":{"word":{"type":"string"}},"required":["word"]})";
  std::string body = bench::requestBody(c);
  std::string line = bench::stdinLine(c);
  const bench::Floor floor(c, served.workdir);

  bench::Client client(served.port);
  auto viaHelper = [&]() -> double {
    auto t0 = bench::Clock::now();
    if (!client.send("POST", "/v1/complete", body)) return -1;
    auto reply = client.read();
    auto t1 = bench::Clock::now();
    if (!reply || reply->status != 200) return -1;
    return bench::millis(t1 - t0);
  };
  auto viaSpawn = [&]() -> double {
    auto t0 = bench::Clock::now();
    bench::SpawnResult r = floor.run(line);
    auto t1 = bench::Clock::now();
    return r.exitCode == 0 ? bench::millis(t1 - t0) : -1;
  };

  // The helper must hand the fake what the floor hands it, and answer with its result.
  if (!client.send("POST", "/v1/complete", body)) return 1;
  auto first = client.read();
  auto rec = fake::Record::read(fakeDir);
  boost::system::error_code ec;
  auto reply = first ? boost::json::parse(first->body, ec) : boost::json::value();
  if (!rec || rec->stdinData != line || !reply.is_object() ||
      !reply.as_object().contains("result") || !reply.as_object().at("result").is_object()) {
    std::fprintf(stderr, "the helper's run differs from the floor's: %s\n",
                 first ? first->body.c_str() : "no reply");
    return 1;
  }
  bench::clearRecords(fakeDir);

  std::vector<double> helperMs, floorMs;
  for (int i = 0; i < samples + 20; ++i) {
    double h = viaHelper();
    bench::clearRecords(fakeDir);
    double f = viaSpawn();
    bench::clearRecords(fakeDir);
    if (h < 0 || f < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    if (i < 20) continue;  // warming up
    helperMs.push_back(h);
    floorMs.push_back(f);
  }
  for (auto [name, p] : {std::pair{"median", 0.5}, std::pair{"90th percentile", 0.9}}) {
    double h = bench::percentile(helperMs, p), f = bench::percentile(floorMs, p);
    bench::row(std::string("completion latency, ") + name, bench::fixed(h, 2) + " ms",
               bench::fixed(f, 2) + " ms", bench::fixed(h - f, 2, true) + " ms",
               "at most floor + 0.5 ms", h <= f + 0.5);
  }
  return 0;
}
