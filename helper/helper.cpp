#include "helper/helper.h"

#include "base/json.h"
#include "base/os.h"
#include "base/text.h"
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
  h->Workdir = workFolder();
  Helper* self = h.get();
  h->runClaude = [self](const base::ContextPtr& ctx, const std::string& path,
                        const std::vector<std::string>& args,
                        std::optional<std::string_view> input) {
    return claude::run(ctx, self->Workdir, path, args, input);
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
  base::appendJSON(reply.body, value);
  reply.body += '\n';
}

}  // namespace helper
