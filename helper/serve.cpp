#include <charconv>
#include <memory>
#include <string>

#include "base/json.h"
#include "helper/helper.h"

namespace helper {

namespace {

std::string joinOrigins(const std::set<std::string>& origins) {
  std::string out;
  for (const auto& o : origins) {
    if (!out.empty()) out += ", ";
    out += o;
  }
  return out;
}

// Replies whose JSON is the same from one request to the next are written once: the root's,
// and the health report's for as long as the cache holds the same report.
struct written {
  std::shared_ptr<const Map> report;
  base::HTTPReply reply;
};

const base::HTTPReply& rootReply() {
  static const base::HTTPReply root = [] {
    base::HTTPReply r;
    writeJSON(r, 200, Map{{"helper", helperVersion}, {"name", helperName}});
    return r;
  }();
  return root;
}

// One per thread, shared by every Helper of the process: the entry is found by its report,
// which it keeps alive, so a report of another Helper cannot be mistaken for it.
const base::HTTPReply& healthReply(std::shared_ptr<const Map> report) {
  thread_local std::unique_ptr<written> last;
  if (!last || last->report != report) {
    last = std::make_unique<written>();
    writeJSON(last->reply, 200, *report);
    last->report = std::move(report);
  }
  return last->reply;
}

// The reply so far carries only the CORS headers, none of which `from` sets.
void copyReply(base::HTTPReply& reply, const base::HTTPReply& from) {
  reply.headers.insert(reply.headers.end(), from.headers.begin(), from.headers.end());
  reply.status = from.status;
  reply.body = from.body;
}

}  // namespace

bool Helper::hostOK(std::string_view host) const {
  // Host and port split at the last ":", a bracketed IPv6 literal unwrapped; anything that
  // does not split cleanly is refused.
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon), port = host.substr(colon + 1);
  if (!name.empty() && name.front() == '[') {
    if (name.back() != ']') return false;
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string_view::npos) {
    return false;
  }
  auto bracket = [](std::string_view s) {
    return s.find('[') != std::string_view::npos || s.find(']') != std::string_view::npos;
  };
  if (bracket(name) || bracket(port)) return false;
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, Port).ptr;
  if (port != std::string_view(digits, static_cast<std::size_t>(end - digits))) return false;
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

void Helper::ServeHTTP(base::HTTPReply& reply, base::HTTPRequest& request) {
  if (!hostOK(request.host)) {
    writeJSON(reply, 403, errorBody("host", "Use http://127.0.0.1:" + std::to_string(Port) + "."));
    return;
  }

  std::string_view origin = request.header("Origin").value_or("");
  if (!origin.empty()) {
    std::string_view trimmed = origin;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (Origins.find(std::string(trimmed)) == Origins.end()) {
      writeJSON(reply, 403,
                errorBody("origin", "This helper answers only " + joinOrigins(Origins) + "."));
      return;
    }
    reply.set("Access-Control-Allow-Origin", std::string(origin));
    reply.set("Vary", "Origin");
  }

  if (request.method == "OPTIONS") {
    reply.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    reply.set("Access-Control-Allow-Headers", "Content-Type, X-Lumetra-Helper");
    reply.set("Access-Control-Max-Age", "600");
    if (request.header("Access-Control-Request-Private-Network") == "true") {
      reply.set("Access-Control-Allow-Private-Network", "true");
    }
    reply.status = 204;
    return;
  }

  if (request.path == "/v1/health" && request.method == "GET") {
    copyReply(reply, healthReply(Health(request.context)));
    return;
  }

  if (request.path == "/v1/complete" && request.method == "POST") {
    std::string_view marker = request.header("X-Lumetra-Helper").value_or("");
    if (origin.empty() || !marker.empty()) {
      auto [status, body] =
          Complete(request.context, std::move(request.body), request.bodyTooLarge);
      writeJSON(reply, status, body);
      // The result event may be nested as deep as the program wrote it.
      base::destroyDeep(boost::json::value(std::move(body)));
    } else {
      writeJSON(reply, 403, errorBody("header", "Missing X-Lumetra-Helper."));
    }
    return;
  }

  if (request.path == "/") {
    copyReply(reply, rootReply());
    return;
  }

  writeJSON(reply, 404, errorBody("not_found", "Unknown address."));
}

}  // namespace helper
