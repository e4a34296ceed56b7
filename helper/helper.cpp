#include "helper/helper.h"

#include <new>

#include "base/json.h"
#include "base/os.h"
#include "base/text.h"
#include "base/thread.h"
#include "helper/workdir.h"

namespace helper {

std::unique_ptr<Helper> NewHelper(const std::vector<std::string>& origins, int port,
                                  const std::string& claudeBin, int parallel) {
  auto h = std::make_unique<Helper>(parallel);
  for (const auto& o : origins) {
    std::string_view v = base::trimSpace(o);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    h->Origins.emplace(v);
  }
  h->Port = port;
  h->ClaudeBin = claudeBin;
  // Absolute once: runs start in it, so a prompt path relative to where the helper started
  // (TMPDIR=tmp) would not be found from there.
  h->Workdir = base::absolutePath(workFolder());
  Helper* self = h.get();
  h->runClaude = [self](const base::ContextPtr& ctx, const std::string& path,
                        const std::vector<std::string>& args, std::optional<std::string_view> input,
                        const claude::LineSink& lines) {
    return claude::run(ctx, self->Workdir, path, args, input, lines);
  };
  // A run parses claude's events and its result: a stack of the program's own size.
  h->startThread = [](std::function<void()> fn) {
    base::Thread t;
    if (!t.start(std::move(fn))) return false;
    t.detach();
    return true;
  };
  return h;
}

Map errorBody(std::string_view error, std::string_view message) {
  return Map{{"error", error}, {"message", message}};
}

void writeJSON(base::HTTPReply& reply, int status, const Map& value) {
  reply.set("Content-Type", "application/json; charset=utf-8");
  reply.set("Cache-Control", "no-store");
  reply.status = status;
  reply.body.clear();
  appendReplyJSON(reply.body, value, "\n");
}

void appendReplyJSON(std::string& out, const Map& value, std::string_view after) {
  const std::size_t mark = out.size();
  try {
    base::appendJSON(out, value);
    out += after;
  } catch (const std::bad_alloc&) {
    // A passed-through event is written again here, and may not fit where it was read.
    out.resize(mark);
    out.shrink_to_fit();
    base::appendJSON(out,
                     errorBody("failed", "Could not write the reply: not enough memory for it"));
    out += after;
  }
}

}  // namespace helper
