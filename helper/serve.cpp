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
  if (name.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  if (port != std::to_string(Port)) return false;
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
    writeJSON(reply, 200, *Health(request.context));
    return;
  }

  if (request.path == "/v1/complete" && request.method == "POST") {
    std::string_view marker = request.header("X-Lumetra-Helper").value_or("");
    if (origin.empty() || !marker.empty()) {
      auto [status, body] =
          Complete(request.context, std::move(request.body), request.bodyTooLarge);
      writeJSON(reply, status, body);
    } else {
      writeJSON(reply, 403, errorBody("header", "Missing X-Lumetra-Helper."));
    }
    return;
  }

  if (request.path == "/") {
    writeJSON(reply, 200, Map{{"helper", helperVersion}, {"name", helperName}});
    return;
  }

  writeJSON(reply, 404, errorBody("not_found", "Unknown address."));
}

}  // namespace helper
