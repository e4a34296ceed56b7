/*
 * Builds matching inputs for the two sides of a completion benchmark. requestBody is what a page
 * posts and stdinLine what the program then reads, both using parts for the content; Floor runs
 * the fake directly with arguments and environment from the claude functions. ServedHelper writes
 * the fake's scripts, starts the helper and looks up its process, which ok then reports on.
 */
#include "bench/completion.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/os.h"
#include "claude/contract.h"
#include "claude/run.h"
#include "fake_claude.h"
#include "procs_linux.h"

namespace bench {

namespace {

std::string quoted(const std::string& s) {
  // The benchmark's texts need no escapes but these.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Content parts in the order the helper writes them back: type, text, source.
std::string parts(const Completion& c) {
  // Longer than the opening bracket means an item is already there, so a comma is due; this holds
  // across both loops.
  std::string out = "[";
  for (const auto& t : c.texts) {
    if (out.size() > 1) out += ',';
    out += R"({"type":"text","text":)" + quoted(t) + "}";
  }
  for (const auto& p : c.pictures) {
    if (out.size() > 1) out += ',';
    out += R"({"type":"image","source":{"type":"base64","media_type":)";
    out += quoted(p.mediaType);
    out += R"(,"data":")";
    out += p.data;
    out += R"("}})";
  }
  return out + "]";
}

}  // namespace

std::string requestBody(const Completion& c) {
  // The schema goes in unquoted, since it is JSON already.
  return R"({"system":)" + quoted(c.system) + R"(,"content":)" + parts(c) + R"(,"schema":)" +
         c.schema + R"(,"model":)" + quoted(c.model) + R"(,"effort":)" + quoted(c.effort) + "}";
}

std::string stdinLine(const Completion& c) {
  return R"({"message":{"content":)" + parts(c) + R"(,"role":"user"},"type":"user"})" + "\n";
}

Floor::Floor(const Completion& c, std::string workdir)
    : env_(claude::childEnv(base::environment())), cwd_(std::move(workdir)) {
  // promptDir_ is declared first, so the folder exists by now; it stays until the Floor is
  // destroyed, and every run can read the file.
  std::string promptFile = promptDir_.path() + "/prompt-1.txt";
  fake::writeFile(promptFile, c.system);
  args_ = claude::completionArgs(c.schema, c.model, c.effort, promptFile);
}

SpawnResult Floor::run(std::string_view line) const {
  return spawnFeedDrain(FAKE_CLAUDE, args_, env_, cwd_, line);
}

std::vector<Picture> pictures(std::size_t n, std::size_t totalBytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The fixed seed gives the same pictures in each run, so results can be compared.
  std::mt19937 rng(7);
  std::vector<Picture> out(n);
  for (auto& p : out) {
    p.mediaType = "image/png";
    // Rounded down to whole groups of four, which keeps the base64 valid without padding: 100
    // bytes over 3 pictures give 33, then 32 each.
    p.data.resize(totalBytes / n / 4 * 4);
    for (char& ch : p.data) ch = alphabet[rng() % 64];
  }
  return out;
}

std::string resultLine() {
  return R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1200,)"
         R"("num_turns":1,"result":"{\"word\":\"blue\"}","structured_output":{"word":"blue"},)"
         R"("total_cost_usd":0.0123,"usage":{"input_tokens":12,"output_tokens":5}})"
         "\n";
}

void writeScripts(const std::string& fakeDir, int sleepBeforeMs) {
  ::setenv(fake::dirVar, fakeDir.c_str(), 1);
  fake::Script run;
  run.stdoutText = resultLine();
  run.sleepBeforeMs = sleepBeforeMs;
  run.writeTo(fakeDir, fake::runMode);
  fake::Script version;
  version.stdoutText = "2.1.3 (Claude Code)\n";
  version.writeTo(fakeDir, fake::versionMode);
  fake::Script auth;
  auth.stdoutText = R"({"loggedIn":true,"authMethod":"claude.ai"})"
                    "\n";
  auth.writeTo(fakeDir, fake::authMode);
}

void clearRecords(const std::string& fakeDir) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(fakeDir) / "rec", ec);
}

ServedHelper::ServedHelper(int parallel, int sleepBeforeMs) {
  // The scripts are there before the helper starts.
  writeScripts(fakeDir, sleepBeforeMs);
  if (!start({"--claude", FAKE_CLAUDE, "--parallel", std::to_string(parallel)})) return;
  // The helper's own temporary folder in its environment tells it from other instances of the same
  // program. Unless exactly one process matches, pid stays -1 and ok returns false.
  std::vector<int> pids = testutil::processesOf(HELPER_BIN, "TMPDIR=" + tmp);
  if (pids.size() == 1) pid = pids[0];
}

bool ServedHelper::ok() const {
  if (pid <= 0) std::fprintf(stderr, "the helper did not start\n");
  return pid > 0;
}

}  // namespace bench
