#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/os.h"
#include "claude/arg_limit.h"
#include "claude/contract.h"
#include "claude/find.h"
#include "helper/helper.h"
#include "helper/request.h"
#include "helper/result.h"

namespace helper {

namespace {

constexpr auto slotWait = std::chrono::seconds(90);

// Runs `fn` when the scope ends, on every way out.
template <typename F>
class Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  ~Cleanup() { fn_(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  F fn_;
};

}  // namespace

std::string compact(std::string_view schema) {
  std::string out;
  out.reserve(schema.size());
  bool inString = false, escaped = false;
  for (char c : schema) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

base::Result<std::string> writePrompt(const std::string& workdir, std::string_view text) {
  if (base::Status dir = base::makePrivateDir(workdir); !dir.ok()) return dir;
  // Broken bytes read as U+FFFD, as in every other text the request hands on.
  return base::writeNewFile(workdir, "prompt-", ".txt", base::validUTF8(text));
}

std::pair<int, Map> Helper::Complete(const base::ContextPtr& ctx, std::string body,
                                     bool bodyTooLarge, base::Share* memory) {
  // The request's share of the memory budget follows what it holds at each step; a step that
  // does not fit what is left is not taken.
  auto fits = [memory](std::size_t n) { return memory == nullptr || memory->resize(n); };
  auto tooMuch = [] { return std::pair<int, Map>{200, errorBody("busy", tooMuchWaiting)}; };
  // Decoding keeps the body while the blocks are made beside it.
  if (!fits(2 * body.size())) return tooMuch();
  base::Result<Request> decoded = decodeRequest(std::move(body), bodyTooLarge);
  if (!decoded.ok()) {
    return {400, errorBody("bad_request", "The request is not valid: " + decoded.message())};
  }
  Request& req = *decoded;
  base::Result<std::vector<block>> checked = checkRequest(req);
  if (!checked.ok()) return {400, errorBody("bad_request", checked.message())};
  std::vector<block>& blocks = *checked;
  // The blocks now hold what the parts said: the parts and the body they view go, so that a
  // large request does not hold both while it waits.
  req.releaseContent();
  const std::size_t kept = req.System.size() + req.Schema.value_or("").size() + req.Model.size();
  std::size_t held = kept;
  for (const block& b : blocks) {
    held += b.Type.size() + b.Text.size();
    if (b.Source)
      held += b.Source->Type.size() + b.Source->MediaType.size() + b.Source->Data.size();
  }
  if (!fits(held)) return tooMuch();

  claude::Program program = claude::chooseProgram(ClaudeBin);
  if (program.path.empty()) {
    return {200, errorBody("not_installed",
                           "Claude Code (the claude program) was not found on this computer.")};
  }
  if (program.placeholder) {
    return {200, errorBody("not_installed", std::string(placeholderMessage))};
  }
  if (!program.completions) {
    return {200, errorBody("not_installed",
                           "Claude Code was installed with npm. Install it with its native "
                           "installer instead (see " +
                               std::string(setupDocs) + ").")};
  }

  // Built before the wait, so that a waiting request holds its input once: the line, and no
  // longer the blocks.
  // Escaped, the line can be six times the text: it must fit beside the blocks it is made of.
  std::size_t lineSize = claude::inputLineSize(blocks);
  if (!fits(held + lineSize)) return tooMuch();
  std::string line = claude::inputLine(blocks);
  std::vector<block>().swap(blocks);
  fits(kept + lineSize);  // smaller: always fits

  switch (slots.acquire(ctx, slotWait)) {
    case base::Slots::Got::contextDone:
      return {200, errorBody("busy", "The page stopped waiting.")};
    case base::Slots::Got::timeout:
      return {200, errorBody("busy", "The helper is busy with other requests.")};
    case base::Slots::Got::slot:
      break;
  }
  // Released last: after the run context and the prompt file (destruction runs in reverse).
  Cleanup freeSlot([this] { slots.release(); });

  base::Result<std::string> prompt = writePrompt(Workdir, req.System);
  if (!prompt.ok()) {
    return {200, errorBody("failed", "Could not prepare the request: " + prompt.message())};
  }
  const std::string& promptFile = *prompt;
  Cleanup removePrompt([&file = promptFile] { base::removeFile(file); });
  std::string().swap(req.System);

  std::vector<std::string> args =
      claude::completionArgs(compact(req.Schema.value_or("")), req.Model, req.Effort, promptFile);
  // The schema travels as one argument; past the system's limit the start would fail, or,
  // under Wine, the line would be cut short and the run would look finished. Counted with the
  // absolute path that run() starts.
  if (claude::overLimit over = claude::argumentsOverLimit(base::absolutePath(program.path), args);
      over.amount > 0) {
    std::string unit(over.unit);
    if (over.amount == 1) unit.pop_back();  // "1 byte"
    return {200, errorBody("failed",
                           "The schema is too large to pass to Claude Code on this computer, by " +
                               std::to_string(over.amount) + " " + unit + ".")};
  }

  auto runCtx = base::Context::WithTimeout(ctx, std::chrono::seconds(req.TimeoutS));
  Cleanup releaseRun([&runCtx] { runCtx->cancel(); });

  claude::runResult res = runClaude(runCtx, program.path, args, std::string_view(line));
  std::string().swap(line);

  if (runCtx->err() == base::Err::deadlineExceeded) {
    return {200, errorBody("timeout",
                           "Claude did not answer within " + std::to_string(req.TimeoutS) + " s.")};
  }
  if (res.error && res.exitCode < 0) {
    return {200, errorBody("failed", "Could not start Claude Code: " + *res.error)};
  }
  // The run keeps only a tail and one line of the output, but even those can fail to fit.
  if (res.outOfMemory) {
    return {200, errorBody("failed", "Could not read Claude Code's answer: " + *res.error)};
  }
  bool outOfMemory = false;
  std::optional<Map> event = lastResult(res.resultLine, &outOfMemory);
  std::string().swap(res.resultLine);
  if (outOfMemory) {
    return {200,
            errorBody("failed",
                      "Could not read Claude Code's answer: not enough memory for its result")};
  }
  Map reply;
  reply["exit"] = res.exitCode;
  reply["output"] = outputTail(res.err, res.out);
  if (event) {
    reply["result"] = std::move(*event);
  } else {
    reply["result"] = nullptr;
  }
  return {200, std::move(reply)};
}

}  // namespace helper
