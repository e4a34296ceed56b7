/*
 * Checks, routes and answers the helper's HTTP requests. Header tests the host, then the origin,
 * then the route, and either writes the reply or returns a step: serve when no cached health
 * report is at hand, start for a completion. Serve writes the health replies, and ServeHTTP runs
 * all the steps on the calling thread, while httpHandler gives them to the server as separate
 * callbacks. Headers set by the origin check stay on the reply, whichever step writes the body.
 */
#include <charconv>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "helper/helper.h"
#include "helper/page.h"

namespace helper {

bool Helper::hostOK(std::string_view host) const {
  // Host and port split at the last ":", a bracketed IPv6 literal unwrapped; anything that
  // does not split cleanly is refused.
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon), port = host.substr(colon + 1);
  if (!name.empty() && name.front() == '[') {
    // A lone "[" fails here too, so the name has at least two characters and size() - 2 cannot
    // wrap.
    if (name.back() != ']') return false;
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string_view::npos) {
    // A bare "::1:47321" splits into "::1" and "47321"; IPv6 is taken only in brackets.
    return false;
  }
  auto bracket = [](std::string_view s) {
    return s.find('[') != std::string_view::npos || s.find(']') != std::string_view::npos;
  };
  if (bracket(name) || bracket(port)) return false;
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, Port).ptr;
  // Compared as text, so "047321" does not pass for 47321. to_chars adds no terminator, hence the
  // explicit length.
  if (port != std::string_view(digits, static_cast<std::size_t>(end - digits))) return false;
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

base::Step Helper::Header(base::HTTPReply& reply, const base::HTTPRequest& request) {
  if (!hostOK(request.host)) {
    writeJSON(reply, 403, errorBody("host", "Use http://127.0.0.1:" + std::to_string(Port) + "."));
    return base::Step::answered;
  }

  std::string_view origin = request.header("Origin").value_or("");
  if (!origin.empty()) {
    // Trimmed for the lookup only: the reply repeats the origin as it was sent, which is what a
    // browser compares.
    std::string_view trimmed = origin;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (Origins.find(std::string(trimmed)) == Origins.end()) {
      writeJSON(reply, 403,
                errorBody("origin", "This helper answers only " + base::join(Origins, ", ") + "."));
      return base::Step::answered;
    }
    reply.set("Access-Control-Allow-Origin", std::string(origin));
    reply.set("Vary", "Origin");
  }

  // Any path will do, and the marker is not asked for: a preflight only names the headers to come.
  if (request.method == "OPTIONS") {
    reply.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    reply.set("Access-Control-Allow-Headers", "Content-Type, X-Lumetra-Helper");
    reply.set("Access-Control-Max-Age", "600");
    if (request.header("Access-Control-Request-Private-Network") == "true") {
      reply.set("Access-Control-Allow-Private-Network", "true");
    }
    reply.status = 204;
    return base::Step::answered;
  }

  if (request.path == "/v1/health" && request.method == "GET") {
    auto report = cachedHealth();
    if (!report) return base::Step::serve;
    writeJSON(reply, 200, *report);
    return base::Step::answered;
  }

  if (request.path == "/v1/complete" && request.method == "POST") {
    std::string_view marker = request.header("X-Lumetra-Helper").value_or("");
    // Without an Origin no marker is needed. A page on another origin cannot add this header
    // without a preflight, which must pass the origin check above.
    if (origin.empty() || !marker.empty()) return base::Step::start;
    writeJSON(reply, 403, errorBody("header", "Missing X-Lumetra-Helper."));
    return base::Step::answered;
  }

  if (request.path == "/") {
    if (wantsPage(request)) {
      // Claude Code's state from the health report: at once while it is fresh, else checked
      // on a thread of its own.
      auto report = cachedHealth();
      if (!report) return base::Step::serve;
      writePage(reply, *this, *report);
      return base::Step::answered;
    }
    writeJSON(reply, 200, Map{{"helper", helperVersion}, {"name", helperName}});
    return base::Step::answered;
  }

  writeJSON(reply, 404, errorBody("not_found", "Unknown address."));
  return base::Step::answered;
}

// Header returns serve for two routes only, so a path other than "/" is the health report here.
void Helper::Serve(base::HTTPReply& reply, base::HTTPRequest& request) {
  if (request.path == "/") {
    writePage(reply, *this, *Health(request.context));
    return;
  }
  writeJSON(reply, 200, *Health(request.context));
}

void Helper::ServeHTTP(base::HTTPReply& reply, base::HTTPRequest& request) {
  switch (Header(reply, request)) {
    case base::Step::answered:
      return;
    case base::Step::serve:
      return Serve(reply, request);
    case base::Step::start:
      break;
  }
  if (request.path == "/") {
    writePage(reply, *this, *Health(request.context));
    return;
  }
  auto [status, body] = Complete(request.context, std::move(request.body), request.bodyTooLarge,
                                 std::move(request.memory));
  writeJSON(reply, status, body);
  // The result event may be nested as deep as the program wrote it.
  base::destroyDeep(boost::json::value(std::move(body)));
}

// The callbacks keep a reference to h, so it must outlive the handler.
base::Handler httpHandler(Helper& h) {
  base::Handler handler(
      [&h](base::HTTPReply& reply, const base::HTTPRequest& request) {
        return h.Header(reply, request);
      },
      [&h](base::HTTPReply& reply, base::HTTPRequest& request) { h.Serve(reply, request); },
      [](base::HTTPReply& reply, const base::HTTPRequest&) {
        writeJSON(reply, 200, errorBody("busy", "The helper cannot take on more work right now."));
      },
      [](base::HTTPReply& reply, const base::HTTPRequest&) {
        writeJSON(reply, 200, errorBody("busy", tooMuchWaiting));
      });
  handler.start = [&h](base::HTTPReply& reply, base::HTTPRequest& request,
                       std::shared_ptr<base::Answer> answer) {
    h.Start(reply, request, std::move(answer));
  };
  return handler;
}

}  // namespace helper
