// A 30 MiB completion of 24 base64 pictures: the time from the request's last body byte to the
// reply, beside its floor (the same input line copied through a pipe to the same fake claude),
// and the helper's peak resident memory during the request, beside the body size.
#include <signal.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>

#include "bench/bench.h"
#include "bench/completion.h"
#include "fake_claude.h"

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  bench::ServedHelper served(2, 0);
  if (!served.ok()) return 1;
  const std::string& fakeDir = served.fakeDir;

  bench::Completion c;
  c.system = "Describe the pictures.";
  c.schema = R"({"type":"object","properties":{"text":{"type":"string"}}})";
  c.pictures = bench::pictures(24, (std::size_t{30} << 20) - 4096);
  std::string body = bench::requestBody(c);
  std::string line = bench::stdinLine(c);
  c.pictures.clear();
  const bench::Floor floor(c, served.workdir);

  std::vector<double> helperMs, floorMs, peakKiB;
  for (int i = 0; i <= runs; ++i) {  // the first run checks the input line and is not counted
    {
      // A connection per run, as a page's request would mostly come.
      bench::Client client(served.port);
      bench::resetPeak(served.pid);
      if (!client.send("POST", "/v1/complete", body)) return 1;
      auto t0 = bench::Clock::now();
      auto reply = client.read();
      auto t1 = bench::Clock::now();
      peakKiB.push_back(static_cast<double>(bench::procStatus(served.pid, "VmHWM")));
      boost::system::error_code ec;
      auto v = reply ? boost::json::parse(reply->body, ec) : boost::json::value();
      if (!v.is_object() || !v.as_object().contains("result") ||
          !v.as_object().at("result").is_object()) {
        std::fprintf(stderr, "the helper's run failed: %s\n", reply ? reply->body.c_str() : "");
        return 1;
      }
      if (i == 0) {
        auto rec = fake::Record::read(fakeDir);
        if (!rec || rec->stdinData != line) {
          std::fprintf(stderr, "the helper's input line differs from the floor's\n");
          return 1;
        }
        // From here on the fake only reads its input and prints the result, as the real
        // program would: writing its 30 MiB record to disk is not part of either side.
        fake::Script quiet = fake::Script::readFrom(fakeDir, fake::runMode);
        quiet.record = false;
        quiet.writeTo(fakeDir, fake::runMode);
        continue;
      }
      helperMs.push_back(bench::millis(t1 - t0));
    }
    bench::clearRecords(fakeDir);
    auto t0 = bench::Clock::now();
    bench::SpawnResult r = floor.run(line);
    auto t1 = bench::Clock::now();
    bench::clearRecords(fakeDir);
    if (r.exitCode != 0) return 1;
    floorMs.push_back(bench::millis(t1 - t0));
  }

  double h = bench::median(helperMs), f = bench::median(floorMs);
  bench::row("30 MiB of 24 pictures: last body byte to reply (median)", bench::fixed(h, 1) + " ms",
             bench::fixed(f, 1) + " ms (pipe to the fake)", bench::fixed(h / f, 2) + " ×",
             "at most 5 ×", h <= 5 * f);
  double peak = bench::median(peakKiB) * 1024, size = static_cast<double>(body.size());
  bench::row("peak resident memory during that request (median)",
             bench::fixed(peak / 1048576, 1) + " MiB",
             bench::fixed(size / 1048576, 1) + " MiB (body)", bench::fixed(peak / size, 2) + " ×",
             "at most 2.5 ×", peak <= 2.5 * size);
  return 0;
}
