#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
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
#include "helper/stream.h"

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

using Outcome = std::pair<int, Map>;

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

base::Result<base::HeldFile> writePrompt(const std::string& workdir, std::string_view text) {
  if (base::Status dir = base::makePrivateDir(workdir); !dir.ok()) return dir;
  // Broken bytes read as U+FFFD, as in every other text the request hands on. Held for the
  // run, so that another copy's start-up sweep leaves it alone.
  return base::writeHeldFile(workdir, "prompt-", ".txt", base::validUTF8(text));
}

// One completion on its way from its checked request to its reply. What waits for a slot is
// this and a queue entry; the run's thread holds it while it runs.
struct completion {
  Helper& h;
  base::ContextPtr ctx;  // the request's; the helper's stop ends it too
  bool streamed = false;
  std::shared_ptr<stream> records;                   // the streamed form, once open
  std::function<void(int, Map)> answer;              // writes the plain reply
  std::function<void(base::HTTPReply&)> openStream;  // opens the stream
  Request req;
  std::vector<block> blocks;
  claude::Program program;
  // The request's share of the memory budget of requests in flight, sized to what it holds at
  // each step; a step that does not fit what is left is not taken. None in tests.
  std::shared_ptr<base::Share> memory;
  std::size_t kept = 0;  // of the request's own texts, held to the end
  bool stopped = false;  // under h.flightMu: the helper's stop ended it

  bool fits(std::size_t n) const { return !memory || memory->resize(n); }

  completion(Helper& helper, const base::ContextPtr& requestCtx)
      : h(helper), ctx(base::Context::WithCancel(requestCtx)) {}
};

namespace {

// The one way out of every completion that got past its checks: the reply, or the stream's
// last record.
void finish(const std::shared_ptr<completion>& c, Outcome outcome) {
  {
    std::lock_guard lock(c->h.flightMu);
    if (c->stopped) outcome = {200, stoppingBody()};
  }
  // Given back once the outcome is known: the reply itself is not counted.
  c->memory.reset();
  if (c->records) {
    c->records->reply(outcome.second);
    base::destroyDeep(boost::json::value(std::move(outcome.second)));
  } else {
    c->answer(outcome.first, std::move(outcome.second));
  }
  c->ctx->cancel();
  std::lock_guard lock(c->h.flightMu);
  if (c->h.inFlight.erase(c) > 0) c->h.flightEnded.notify_all();
}

// From the slot to the outcome; on every way out the run context is released, then the prompt
// file is deleted, then the slot is freed.
Outcome runWithSlot(completion& c) {
  Helper& h = c.h;
  Request& req = c.req;
  Cleanup freeSlot([&h] { h.slots.release(); });

  // Removed when it goes, on every way out.
  base::Result<base::HeldFile> prompt = writePrompt(h.Workdir, req.System);
  if (!prompt.ok()) {
    return {200, errorBody("failed", "Could not prepare the request: " + prompt.message())};
  }
  const std::string& promptFile = prompt->path();
  std::string().swap(req.System);

  std::vector<std::string> args = claude::completionArgs(
      compact(req.Schema.value_or("")), req.Model, req.Effort, promptFile, c.streamed);
  // The schema travels as one argument; past the system's limit the start would fail, or,
  // under Wine, the line would be cut short and the run would look finished. Counted with the
  // absolute path that run() starts.
  if (claude::overLimit over = claude::argumentsOverLimit(base::absolutePath(c.program.path), args);
      over.amount > 0) {
    std::string unit(over.unit);
    if (over.amount == 1) unit.pop_back();  // "1 byte"
    return {200, errorBody("failed",
                           "The schema is too large to pass to Claude Code on this computer, by " +
                               std::to_string(over.amount) + " " + unit + ".")};
  }

  // Built only now: a request that waits holds its parts once, as blocks. Escaped, the line
  // can be six times the text: it must fit beside the blocks it is made of.
  std::size_t lineSize = claude::inputLineSize(c.blocks);
  if (!c.fits(c.memory ? c.memory->size() + lineSize : 0)) {
    return {200, errorBody("busy", tooMuchWaiting)};
  }
  std::string line = claude::inputLine(c.blocks);
  std::vector<block>().swap(c.blocks);
  c.fits(c.kept + lineSize);  // smaller: always fits

  auto runCtx = base::Context::WithTimeout(c.ctx, std::chrono::seconds(req.TimeoutS));
  Cleanup releaseRun([&runCtx] { runCtx->cancel(); });

  claude::LineSink sink;
  if (c.records) {
    // Said once claude runs: a run that could not be started ends with its failure alone.
    sink.started = [s = c.records.get()] { s->started(); };
    sink.limit = streamBound;
    sink.fn = [s = c.records.get()](const boost::json::object* event) { s->event(event); };
    sink.end = [s = c.records.get()] { s->flush(); };
  }
  claude::runResult res = h.runClaude(runCtx, c.program.path, args, std::string_view(line), sink);
  std::string().swap(line);

  if (runCtx->err() == base::Err::deadlineExceeded) {
    return {200, errorBody("timeout",
                           "Claude did not answer within " + std::to_string(req.TimeoutS) + " s.")};
  }
  if (res.status.code == base::Code::notStarted) {
    return {200, errorBody("failed", "Could not start Claude Code: " + res.status.message)};
  }
  // The run keeps only a tail and one line of the output, but even those can fail to fit.
  if (res.status.code == base::Code::outOfMemory) {
    return {200, errorBody("failed", "Could not read Claude Code's answer: " + res.status.message)};
  }
  base::Result<std::optional<Map>> event = lastResult(res.resultLine);
  std::string().swap(res.resultLine);
  if (!event.ok()) {
    return {200, errorBody("failed", "Could not read Claude Code's answer: " + event.message())};
  }
  Map reply;
  reply["exit"] = res.exitCode;
  reply["output"] = outputTail(res.err, res.out);
  if (*event) {
    reply["result"] = std::move(**event);
  } else {
    reply["result"] = nullptr;
  }
  return {200, std::move(reply)};
}

void run(const std::shared_ptr<completion>& c) { finish(c, runWithSlot(*c)); }

// Decodes and checks the request, opens the stream when it is asked for, and waits for a slot
// without a thread: on this thread when one is free, else on one of its own when its turn
// comes.
void begin(const std::shared_ptr<completion>& c, std::string body, bool bodyTooLarge,
           base::HTTPReply& head) {
  Helper& h = c->h;
  {
    std::lock_guard lock(h.flightMu);
    if (h.stopping) return c->answer(200, stoppingBody());
  }
  auto tooMuch = [&c] {
    c->memory.reset();
    c->answer(200, errorBody("busy", tooMuchWaiting));
  };
  // Decoding keeps the body while the blocks are made beside it.
  if (!c->fits(2 * body.size())) return tooMuch();
  base::Result<Request> decoded = decodeRequest(std::move(body), bodyTooLarge);
  if (!decoded.ok()) {
    return c->answer(400,
                     errorBody("bad_request", "The request is not valid: " + decoded.message()));
  }
  c->req = std::move(*decoded);
  base::Result<std::vector<block>> checked = checkRequest(c->req);
  if (!checked.ok()) return c->answer(400, errorBody("bad_request", checked.message()));
  c->blocks = std::move(*checked);
  // The blocks now hold what the parts said: the parts and the body they view go, so that a
  // large request does not hold both while it waits.
  c->req.releaseContent();
  c->kept = c->req.System.size() + c->req.Schema.value_or("").size() + c->req.Model.size();
  std::size_t held = c->kept;
  for (const block& b : c->blocks) {
    held += b.Type.size() + b.Text.size();
    if (b.Source) {
      held += b.Source->Type.size() + b.Source->MediaType.size() + b.Source->Data.size();
    }
  }
  if (!c->fits(held)) return tooMuch();

  if (c->streamed) c->openStream(head);
  bool stopped = false;
  {
    std::lock_guard lock(h.flightMu);
    stopped = c->stopped = h.stopping;
    h.inFlight.insert(c);
  }
  if (stopped) return finish(c, {200, stoppingBody()});

  c->program = claude::chooseProgram(h.ClaudeBin);
  if (c->program.path.empty()) {
    return finish(c, {200, errorBody("not_installed",
                                     "Claude Code (the claude program) was not found on this "
                                     "computer.")});
  }
  if (c->program.placeholder) {
    return finish(c, {200, errorBody("not_installed", std::string(placeholderMessage))});
  }
  if (!c->program.completions && c->program.npmWrapper) {
    return finish(c, {200, errorBody("not_installed",
                                     "Claude Code was installed with npm. Install it with its "
                                     "native installer instead (see " +
                                         std::string(setupDocs) + ").")});
  }
  if (!c->program.completions) {
    return finish(c, {200, errorBody("not_installed",
                                     "Found " + base::validUTF8(c->program.path) +
                                         ", which is not an .exe: only an .exe program runs for "
                                         "a completion. Install Claude Code with its native "
                                         "installer (see " +
                                         std::string(setupDocs) + ").")});
  }

  base::Queue::Ahead ahead;
  if (c->records) ahead = [s = c->records.get()](std::size_t n) { s->queued(n); };
  bool now = h.slots.enter(c->ctx, slotWait, std::move(ahead), [c](base::Queue::Got got) {
    switch (got) {
      case base::Queue::Got::contextDone:
        return finish(c, {200, errorBody("busy", "The page stopped waiting.")});
      case base::Queue::Got::timeout:
        return finish(c, {200, errorBody("busy", "The helper is busy with other requests.")});
      case base::Queue::Got::slot:
        break;
    }
    // Called by the thread that freed the slot, which goes on to its own reply.
    if (!c->h.startThread([c] { run(c); })) {
      c->h.slots.release();
      finish(c, {200, errorBody("failed", "Could not start Claude Code: no thread for the run")});
    }
  });
  if (now) run(c);
}

}  // namespace

Map stoppingBody() { return errorBody("stopping", "The helper is stopping."); }

void Helper::Start(base::HTTPReply& reply, base::HTTPRequest& request,
                   std::shared_ptr<base::Answer> answer) {
  auto c = std::make_shared<completion>(*this, request.context);
  c->memory = std::move(request.memory);
  c->streamed = wantsStream(request.header("Accept").value_or(""));
  // The plain reply and the stream start from the headers the header step set (CORS).
  c->answer = [answer, head = reply](int status, Map body) mutable {
    writeJSON(head, status, body);
    // The result event may be nested as deep as the program wrote it.
    base::destroyDeep(boost::json::value(std::move(body)));
    answer->reply(std::move(head));
  };
  c->openStream = [c = c.get(), answer](base::HTTPReply& head) {
    c->records = std::make_shared<stream>(answer);
    c->records->open(head);
  };
  begin(c, std::move(request.body), request.bodyTooLarge, reply);
}

std::pair<int, Map> Helper::Complete(const base::ContextPtr& ctx, std::string body,
                                     bool bodyTooLarge, std::shared_ptr<base::Share> memory) {
  std::promise<Outcome> outcome;
  auto c = std::make_shared<completion>(*this, ctx);
  c->memory = std::move(memory);
  c->answer = [&outcome](int status, Map body) { outcome.set_value({status, std::move(body)}); };
  base::HTTPReply unused;
  begin(c, std::move(body), bodyTooLarge, unused);
  completion* self = c.get();
  c.reset();
  Outcome got = outcome.get_future().get();
  // The caller may end the helper next: the completion must be done with it.
  std::unique_lock lock(flightMu);
  flightEnded.wait(lock, [&] {
    return std::none_of(inFlight.begin(), inFlight.end(),
                        [&](const auto& other) { return other.get() == self; });
  });
  return got;
}

void Helper::StopCompletions() {
  std::vector<std::shared_ptr<completion>> ending;
  std::unique_lock lock(flightMu);
  stopping = true;
  for (const auto& c : inFlight) {
    c->stopped = true;
    ending.push_back(c);
  }
  lock.unlock();
  // Waiting ones leave the queue, running ones are killed with their trees; each answers.
  for (const auto& c : ending) c->ctx->cancel();
  ending.clear();
  lock.lock();
  flightEnded.wait_for(lock, std::chrono::seconds(10), [this] { return inFlight.empty(); });
}

void Stop(Helper& h, base::Server& server) {
  h.StopCompletions();
  server.stop();
}

}  // namespace helper
