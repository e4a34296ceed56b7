// Driving the fake claude program (tests/fake_claude.cpp): a Script says how it behaves, a
// Record says what it was given, as plain files in the folder named by FAKE_CLAUDE_DIR (passed
// through like any variable): <dir>/script/<mode>/<item>, <dir>/rec/<n>/<item>, lists as
// NUL-terminated entries. Test-only; each test uses its own folder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsys.h"

namespace fake {

// Sets (or, with none, unsets) a variable of the test process for the lifetime of the object;
// children started meanwhile inherit it. Not for tests that run threads of their own reading
// the environment at the same time.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) { testsys::setEnv(name_, v); }
  std::string name_;
  std::optional<std::string> old_;
};

inline constexpr const char* dirVar = "FAKE_CLAUDE_DIR";

// The fake tells its three uses apart by their arguments.
inline constexpr std::string_view runMode = "run";          // anything else: a completion
inline constexpr std::string_view versionMode = "version";  // "--version"
inline constexpr std::string_view authMode = "auth";        // "auth status --json"

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes through a temporary name and a rename, so a reader never sees half an item.
inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, p, ec);
}

inline std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

inline std::string joinNul(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) {
    s += e;
    s += '\0';
  }
  return s;
}

// Byte i of the fake's generated output: a fixed pattern, so a test can check every byte.
inline char patternByte(std::size_t i) { return static_cast<char>('a' + i % 26); }
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n && i < 26; ++i) s[i] = patternByte(i);
  // The pattern repeats every 26 bytes: copy what is done onto the rest, doubling each time.
  for (std::size_t done = 26; done < n; done *= 2) {
    s.replace(done, std::min(done, n - done), s, 0, std::min(done, n - done));
  }
  return s;
}

// What the fake does, in this order (see also the load-test items below): start a grandchild and
// an escapee; wait for the gate when told to (openGate); sleep sleepBeforeMs; write stdoutFirst,
// then outBytes and errBytes of the pattern (interleaved, before reading, so a runner that feeds
// its input first would deadlock); read all of standard input unless readStdin is false; write
// each of `events` as a line (with stepEvents, event i > 0 only once the test has opened step i,
// 60 s at most), then eventBytes of generated event lines; sleep sleepAfterMs; write stdoutText,
// then stdin again when echoStdin, and stderrText; exit. A sleep of -1 lasts forever.
struct Script {
  int exitCode = 0;
  std::string stdoutText = {};
  std::string stderrText = {};
  std::string stdoutFirst = {};
  int sleepBeforeMs = 0;
  int sleepAfterMs = 0;
  bool readStdin = true;
  std::size_t outBytes = 0;
  std::size_t errBytes = 0;
  bool echoStdin = false;
  bool grandchild = false;  // a sleeping grandchild that keeps the output pipes open
  bool gate = false;  // hold the run, records written, until the test opens the gate (60 s at most)
  bool escapee = false;  // another, out of the fake's group and no child of it (testsys.h)
  std::vector<std::string> events = {};  // lines written one by one, each flushed
  bool stepEvents = false;
  std::size_t eventBytes = 0;  // of generated lines, {"type":"stream_event","n":i,"pad":"..."}
  // For benchmarks: lines {"type":"stream_event","t":<steady clock, ns>}, one every eventGapMs.
  int timedEvents = 0;
  int eventGapMs = 0;
  // POSIX: record the signals it gets (Record::signals) and, on SIGTERM, end after 100 ms of
  // cleaning up (termEnds) or carry on (termIgnored); set before the start-up items are written.
  enum class OnTerm { dflt, termEnds, termIgnored };
  OnTerm onTerm = OnTerm::dflt;
  // For load tests: no record at all, a random sleep of up to randomMaxMs first, and with
  // randomOutput one of a few typical outcomes instead of the fixed texts (see the fake).
  bool record = true;
  int randomMaxMs = 0;
  bool randomOutput = false;

  void writeTo(const std::string& dir, std::string_view mode = runMode) const {
    auto d = std::filesystem::path(dir) / "script" / std::string(mode);
    std::filesystem::create_directories(d);
    writeFile(d / "exit", std::to_string(exitCode));
    writeFile(d / "stdout", stdoutText);
    writeFile(d / "stderr", stderrText);
    writeFile(d / "stdout_first", stdoutFirst);
    writeFile(d / "sleep_before_ms", std::to_string(sleepBeforeMs));
    writeFile(d / "sleep_after_ms", std::to_string(sleepAfterMs));
    writeFile(d / "read_stdin", readStdin ? "1" : "0");
    writeFile(d / "out_bytes", std::to_string(outBytes));
    writeFile(d / "err_bytes", std::to_string(errBytes));
    writeFile(d / "echo_stdin", echoStdin ? "1" : "0");
    writeFile(d / "grandchild", grandchild ? "1" : "0");
    writeFile(d / "gate", gate ? "1" : "0");
    writeFile(d / "escapee", escapee ? "1" : "0");
    writeFile(d / "events", joinNul(events));
    writeFile(d / "step_events", stepEvents ? "1" : "0");
    writeFile(d / "event_bytes", std::to_string(eventBytes));
    writeFile(d / "timed_events", std::to_string(timedEvents));
    writeFile(d / "event_gap_ms", std::to_string(eventGapMs));
    writeFile(d / "on_term", std::to_string(static_cast<int>(onTerm)));
    writeFile(d / "record", record ? "1" : "0");
    writeFile(d / "random_max_ms", std::to_string(randomMaxMs));
    writeFile(d / "random_output", randomOutput ? "1" : "0");
  }

  // The script for `mode` in `dir`; defaults (exit 0, no output) for what is missing.
  static Script readFrom(const std::string& dir, std::string_view mode) {
    Script s;
    auto d = std::filesystem::path(dir) / "script" / std::string(mode);
    auto num = [&](const char* item, long long def) {
      std::string v = readFile(d / item);
      return v.empty() ? def : std::atoll(v.c_str());
    };
    s.exitCode = static_cast<int>(num("exit", 0));
    s.stdoutText = readFile(d / "stdout");
    s.stderrText = readFile(d / "stderr");
    s.stdoutFirst = readFile(d / "stdout_first");
    s.sleepBeforeMs = static_cast<int>(num("sleep_before_ms", 0));
    s.sleepAfterMs = static_cast<int>(num("sleep_after_ms", 0));
    s.readStdin = num("read_stdin", 1) != 0;
    s.outBytes = static_cast<std::size_t>(num("out_bytes", 0));
    s.errBytes = static_cast<std::size_t>(num("err_bytes", 0));
    s.echoStdin = num("echo_stdin", 0) != 0;
    s.grandchild = num("grandchild", 0) != 0;
    s.gate = num("gate", 0) != 0;
    s.escapee = num("escapee", 0) != 0;
    s.events = splitNul(readFile(d / "events"));
    s.stepEvents = num("step_events", 0) != 0;
    s.eventBytes = static_cast<std::size_t>(num("event_bytes", 0));
    s.timedEvents = static_cast<int>(num("timed_events", 0));
    s.eventGapMs = static_cast<int>(num("event_gap_ms", 0));
    s.onTerm = static_cast<OnTerm>(num("on_term", 0));
    s.record = num("record", 1) != 0;
    s.randomMaxMs = static_cast<int>(num("random_max_ms", 0));
    s.randomOutput = num("random_output", 0) != 0;
    return s;
  }
};

// Lets every run in `dir` that waits at the gate, and every later one, go on. Removing the
// folder closes it again.
inline std::filesystem::path gatePath(const std::string& dir) {
  return std::filesystem::path(dir) / "gate-open";
}
inline void openGate(const std::string& dir) { writeFile(gatePath(dir), "1"); }

// With stepEvents, event i (from 1) is written once step i is open.
inline std::filesystem::path stepPath(const std::string& dir, std::size_t i) {
  return std::filesystem::path(dir) / ("step-" + std::to_string(i));
}
inline void openStep(const std::string& dir, std::size_t i) { writeFile(stepPath(dir, i), "1"); }

// One generated event line of about `size` bytes, the i-th.
inline std::string generatedEvent(std::size_t i, std::size_t size) {
  std::string head = "{\"type\":\"stream_event\",\"n\":" + std::to_string(i) + ",\"pad\":\"";
  std::size_t pad = size > head.size() + 3 ? size - head.size() - 3 : 0;
  return head + std::string(pad, 'x') + "\"}\n";
}

// What one invocation of the fake was given. Invocations are numbered from 0 in the order
// they started.
struct Record {
  std::string mode;
  std::vector<std::string> argv;  // after the program name, byte for byte
  std::string cwd;
  std::vector<std::string> env;
  std::optional<std::string> stdinData;    // none when it did not read (or has not yet)
  bool promptGiven = false;                // "--system-prompt-file" was among the arguments
  bool promptExisted = false;              // that file existed when the fake started
  std::string prompt;                      // and held this
  std::optional<std::string> promptAtEnd;  // what it held after the gate; none when gone
  long long pid = 0;
  long long grandchildPid = 0;          // 0 when none was started
  long long escapeePid = 0;             // 0 when none was started
  std::optional<std::vector<int>> fds;  // open descriptors at start, where the system lists them
  bool finished = false;                // it reached its exit
  std::vector<int> signals;             // with Script::onTerm: the signals it got, in order

  static std::filesystem::path folder(const std::string& dir, int n) {
    return std::filesystem::path(dir) / "rec" / std::to_string(n);
  }

  // The number of invocations that have started.
  static int count(const std::string& dir) {
    int n = 0;
    while (std::filesystem::exists(folder(dir, n))) ++n;
    return n;
  }

  // Waits up to `timeout` for the item to be written (e.g. "grandchild_pid" of a fake that
  // sleeps forever); false when it was not.
  static bool waitFor(const std::string& dir, int n, std::string_view item,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    auto p = folder(dir, n) / std::string(item);
    while (!std::filesystem::exists(p)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  static std::optional<Record> read(const std::string& dir, int n = 0) {
    auto d = folder(dir, n);
    if (!std::filesystem::exists(d / "argv")) return std::nullopt;
    Record r;
    r.mode = readFile(d / "mode");
    r.argv = splitNul(readFile(d / "argv"));
    r.cwd = readFile(d / "cwd");
    r.env = splitNul(readFile(d / "env"));
    if (std::filesystem::exists(d / "stdin")) r.stdinData = readFile(d / "stdin");
    if (std::filesystem::exists(d / "prompt_existed")) {
      r.promptGiven = true;
      r.promptExisted = readFile(d / "prompt_existed") == "1";
      r.prompt = readFile(d / "prompt");
    }
    if (std::filesystem::exists(d / "prompt_end")) r.promptAtEnd = readFile(d / "prompt_end");
    r.pid = std::atoll(readFile(d / "pid").c_str());
    r.grandchildPid = std::atoll(readFile(d / "grandchild_pid").c_str());
    r.escapeePid = std::atoll(readFile(d / "escapee_pid").c_str());
    if (std::filesystem::exists(d / "fds")) {
      std::istringstream in(readFile(d / "fds"));
      std::vector<int> fds;
      for (int fd; in >> fd;) fds.push_back(fd);
      r.fds = fds;
    }
    r.finished = std::filesystem::exists(d / "finished");
    std::istringstream sigs(readFile(d / "signals"));
    for (int sig; sigs >> sig;) r.signals.push_back(sig);
    return r;
  }

  // The value of `name` in the recorded environment, none when it was not set.
  std::optional<std::string> getEnv(std::string_view name) const {
    for (const std::string& e : env) {
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
        return e.substr(name.size() + 1);
      }
    }
    return std::nullopt;
  }
};

}  // namespace fake
