// Stand-in for the claude program in tests. It takes the helper's fixed arguments, so what it
// does comes from the folder named by FAKE_CLAUDE_DIR: it follows the script there and records
// what it was given (see fake_claude.h). Without that variable it exits 0 and records nothing.
// The system calls it needs beyond the helper's OS layer are in testsys.h.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_claude.h"

#include "base/os.h"
#include "testsys.h"

namespace fs = std::filesystem;

namespace {

void sleepMs(int ms) {
  if (ms < 0) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The descriptors open right now, where the system lists them (Linux). The listing's own
// descriptor is left out.
std::optional<std::vector<int>> openFds() {
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  std::vector<int> fds;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    if (fs::read_symlink(it->path(), lec) == self) continue;
    fds.push_back(std::atoi(it->path().filename().string().c_str()));
  }
  return fds;
}

std::string readAll(std::FILE* f) {
  std::string data;
  char buf[64 * 1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  return data;
}

// Reads to the end and keeps nothing, as a program that takes its input in does not hold a
// copy of the whole stream.
void drain(std::FILE* f) {
  char buf[64 * 1024];
  while (std::fread(buf, 1, sizeof buf, f) > 0) {
  }
}

void writeAll(std::FILE* f, std::string_view data) {
  std::fwrite(data.data(), 1, data.size(), f);
  std::fflush(f);
}

// Both outputs, a chunk of each in turn, so a reader that drains one stream before the other
// blocks the writer.
void writePattern(std::size_t outBytes, std::size_t errBytes) {
  constexpr std::size_t chunk = 64 * 1024;
  std::string block = fake::pattern(chunk + 26);
  for (std::size_t o = 0, e = 0; o < outBytes || e < errBytes;) {
    std::size_t n = std::min(chunk, outBytes - o);
    std::fwrite(block.data() + o % 26, 1, n, stdout);
    o += n;
    std::fflush(stdout);
    n = std::min(chunk, errBytes - e);
    std::fwrite(block.data() + e % 26, 1, n, stderr);
    e += n;
  }
}

// A load-test run: a random pause, then one of a few outcomes a real program has: a result,
// a conversation and a result, a failure without output, text that is no JSON, a larger
// output, or a result with bytes that are not UTF-8.
int unrecorded(const fake::Script& script) {
  std::mt19937 rng(
      static_cast<unsigned>(testsys::processId()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  if (script.randomMaxMs > 0) sleepMs(static_cast<int>(rng() % (script.randomMaxMs + 1)));
  if (script.readStdin) drain(stdin);
  if (!script.randomOutput) {
    writeAll(stdout, script.stdoutText);
    writeAll(stderr, script.stderrText);
    return script.exitCode;
  }
  switch (rng() % 6) {
    case 0:
      writeAll(stdout, "{\"type\":\"result\",\"result\":\"ok\",\"cost\":0.25}\n");
      return 0;
    case 1:
      writeAll(stdout, "{\"type\":\"system\"}\n{\"type\":\"assistant\",\"text\":\"<b>&\"}\n");
      writeAll(stdout, "{\"type\":\"result\",\"is_error\":false,\"n\":[1,2,3]}\n");
      return 0;
    case 2:
      writeAll(stderr, "failed\n");
      return 1;
    case 3:
      writeAll(stdout, "not json at all\n{broken\n");
      return 2;
    case 4:
      writeAll(stdout, fake::pattern(64 * 1024) + "\n{\"type\":\"result\"}");
      return 0;
    default:
      writeAll(stdout, "{\"type\":\"result\",\"text\":\"\xff\xfe\xc3\"}\n");
      return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::vector<int>> fds = openFds();
  testsys::binaryStreams();
  std::vector<std::string> args = testsys::programArgs(argc, argv);
  std::string_view mode = fake::runMode;
  if (args == std::vector<std::string>{"--version"}) mode = fake::versionMode;
  if (args == std::vector<std::string>{"auth", "status", "--json"}) mode = fake::authMode;

  const char* dir = std::getenv(fake::dirVar);
  if (dir == nullptr || *dir == '\0') return 0;
  fake::Script script = fake::Script::readFrom(dir, mode);
  if (!script.record) return unrecorded(script);

  // Claim the next record number; creating the folder is the atomic step.
  fs::path rec;
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "rec", ec);
  for (int n = 0;; ++n) {
    rec = fake::Record::folder(dir, n);
    if (fs::create_directory(rec, ec)) break;
    if (ec) return 99;
  }

  fake::writeFile(rec / "mode", mode);
  fake::writeFile(rec / "pid", std::to_string(testsys::processId()));
  fake::writeFile(rec / "cwd", fs::current_path(ec).string());
  fake::writeFile(rec / "env", fake::joinNul(base::environment()));
  if (fds) {
    std::string list;
    for (int fd : *fds) list += std::to_string(fd) + " ";
    fake::writeFile(rec / "fds", list);
  }
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--system-prompt-file") continue;
    bool existed = fs::exists(args[i + 1], ec);
    fake::writeFile(rec / "prompt", existed ? fake::readFile(args[i + 1]) : "");
    fake::writeFile(rec / "prompt_existed", existed ? "1" : "0");
  }
  if (script.onTerm != fake::Script::OnTerm::dflt) {
    testsys::recordSignals((rec / "signals").string(),
                           script.onTerm == fake::Script::OnTerm::termEnds);
  }
  // Last of the start-up items: a test that waits for it finds all of them.
  fake::writeFile(rec / "argv", fake::joinNul(args));

  if (script.grandchild) {
    fake::writeFile(rec / "grandchild_pid", std::to_string(testsys::startGrandchild()));
  }
  if (script.escapee) {
    fake::writeFile(rec / "escapee_pid", std::to_string(testsys::startEscapee()));
  }
  // Bounded, so that a test that fails before it opens the gate leaves no fake behind.
  auto gateLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (script.gate && !fs::exists(fake::gatePath(dir), ec) &&
         std::chrono::steady_clock::now() < gateLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sleepMs(script.sleepBeforeMs);
  // The prompt file again, past the gate: whatever happened meanwhile must have left it.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--system-prompt-file" && fs::exists(args[i + 1], ec)) {
      fake::writeFile(rec / "prompt_end", fake::readFile(args[i + 1]));
    }
  }
  writeAll(stdout, script.stdoutFirst);
  writePattern(script.outBytes, script.errBytes);
  std::string input;
  if (script.readStdin) {
    input = readAll(stdin);
    fake::writeFile(rec / "stdin", input);
  }
  for (std::size_t i = 0; i < script.events.size(); ++i) {
    auto stepLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (script.stepEvents && i > 0 && !fs::exists(fake::stepPath(dir, i), ec) &&
           std::chrono::steady_clock::now() < stepLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writeAll(stdout, script.events[i] + "\n");
  }
  if (script.eventBytes > 0) {
    // In large writes, as a busy program's buffered output comes.
    std::string batch;
    for (std::size_t written = 0, i = 0; written < script.eventBytes; ++i) {
      std::string line = fake::generatedEvent(i, 1024);
      written += line.size();
      batch += line;
      if (batch.size() >= 64 * 1024 || written >= script.eventBytes) {
        writeAll(stdout, batch);
        batch.clear();
      }
    }
  }
  for (int i = 0; i < script.timedEvents; ++i) {
    sleepMs(script.eventGapMs);
    auto t = std::chrono::steady_clock::now().time_since_epoch();
    writeAll(stdout, "{\"type\":\"stream_event\",\"t\":" +
                         std::to_string(std::chrono::nanoseconds(t).count()) + "}\n");
  }
  sleepMs(script.sleepAfterMs);
  writeAll(stdout, script.stdoutText);
  if (script.echoStdin) writeAll(stdout, input);
  writeAll(stderr, script.stderrText);
  fake::writeFile(rec / "finished", "1");
  return script.exitCode;
}
