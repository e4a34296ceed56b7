// The helper's one long-lived record: configuration fixed at start-up, the run slots, the work
// folder, the cached health report, and runClaude, through which every run of claude goes.
// Header, Serve and Start are called by the listener from many threads at once (ServeHTTP, all
// three in one call, only by tests); what changes is the health cache, under mu, and the
// completions in flight, under flightMu.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_server.h"
#include "base/os.h"
#include "base/queue.h"
#include "base/status.h"
#include "claude/run.h"

namespace helper {

inline constexpr std::string_view helperVersion = "1.0.0";
inline constexpr std::string_view helperName = "lumetra Claude helper";
inline constexpr std::string_view setupDocs =
    "https://docs.anthropic.com/en/docs/claude-code/setup";
// A completion's reply when npm's package holds only its placeholder and no platform package
// brings the native program.
inline constexpr std::string_view placeholderMessage =
    "Claude Code was installed with npm, but its install script did not run, so its native "
    "program is missing. Run the script with node (node install.cjs in the folder of the "
    "@anthropic-ai/claude-code package), or install Claude Code again with npm install -g "
    "@anthropic-ai/claude-code --allow-scripts=@anthropic-ai/claude-code.";

using Map = boost::json::object;

using Clock = std::chrono::steady_clock;
using RunFunc = std::function<claude::runResult(
    const base::ContextPtr&, const std::string& path, const std::vector<std::string>& args,
    std::optional<std::string_view> input, const claude::LineSink& lines)>;

struct completion;

struct Helper {
  explicit Helper(int parallel) : slots(parallel > 1 ? parallel : 1) {}

  std::set<std::string> Origins;
  int Port = 0;
  std::string ClaudeBin;
  base::Queue slots;
  std::string Workdir;
  std::mutex mu;
  // Replaced whole, never changed: a reply holds its snapshot while the next one is made.
  std::shared_ptr<const Map> health;
  Clock::time_point healthAt;
  RunFunc runClaude;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };  // seam for the cache
  // Starts fn on a thread of its own; false when none could be had.
  std::function<bool(std::function<void()> fn)> startThread;

  // The completions not yet answered, so that a stop can end them; guarded by flightMu.
  std::mutex flightMu;
  std::condition_variable flightEnded;
  std::set<std::shared_ptr<completion>> inFlight;
  bool stopping = false;

  // Header runs on the listener's I/O thread and never blocks: it checks access, answers what
  // it can at once, and leaves the health check (and the page at "/") to Serve and the
  // completion to Start, which run on a thread of their own. ServeHTTP is all of them in one
  // call, on one thread.
  base::Step Header(base::HTTPReply& reply, const base::HTTPRequest& request);
  void Serve(base::HTTPReply& reply, base::HTTPRequest& request);
  // The completion, plain or streamed as the request's Accept header asks. It answers when it
  // can: a request that waits for a slot holds no thread, and its run gets one.
  void Start(base::HTTPReply& reply, base::HTTPRequest& request,
             std::shared_ptr<base::Answer> answer);
  void ServeHTTP(base::HTTPReply& reply, base::HTTPRequest& request);
  // The plain completion, waiting for its outcome: status and reply map. `body` is taken so
  // its memory can go early; `memory`, when given, is sized to what the request holds at each
  // step (the memory budget of requests in flight), and a step that does not fit gets "busy".
  std::pair<int, Map> Complete(const base::ContextPtr& ctx, std::string body, bool bodyTooLarge,
                               std::shared_ptr<base::Share> memory = nullptr);
  // Ends every completion in flight, and turns away every later one, with the stopping reply;
  // returns once they have answered (or after a few seconds).
  void StopCompletions();
  std::shared_ptr<const Map> Health(const base::ContextPtr& ctx);
  // The cached report while it is fresh; none when it is stale or a check runs.
  std::shared_ptr<const Map> cachedHealth();
  bool hostOK(std::string_view host) const;
};

// The listener's handler for `h`, which must outlive the server.
base::Handler httpHandler(Helper& h);

// How the helper ends when it is told to stop (a signal, or Windows' stop event): every
// completion in flight gets the stopping reply and its run ends with its tree and prompt file,
// the replies are written, and the server's run returns.
void Stop(Helper& h, base::Server& server);

// The reply of a completion that the helper's stop ended.
Map stoppingBody();

std::unique_ptr<Helper> NewHelper(const std::vector<std::string>& origins, int port,
                                  const std::string& claudeBin, int parallel);

// Writes the reply: JSON content type, no-store, the status, the value and a line feed.
void writeJSON(base::HTTPReply& reply, int status, const Map& value);
// Appends `value` as JSON, then `after`, to `out`. Without the memory for it, what it appended
// goes and the failure "Could not write the reply: not enough memory for it" takes its place:
// the plain reply and a stream's last record end a completion the same way.
void appendReplyJSON(std::string& out, const Map& value, std::string_view after);
Map errorBody(std::string_view error, std::string_view message);

// The "busy" message of a request that does not fit the memory budget of requests in flight.
inline constexpr std::string_view tooMuchWaiting =
    "The helper has too much waiting to take this request; try again shortly.";

// Writes the system prompt to a new prompt-<digits>.txt file in workdir (created 0700) and
// holds it: it goes when the value does.
base::Result<base::HeldFile> writePrompt(const std::string& workdir, std::string_view text);
// The schema with the white space between its tokens removed, all else byte for byte.
std::string compact(std::string_view schema);

}  // namespace helper
