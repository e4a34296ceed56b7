/*
 * Decides whether a request to the root wants HTML, and builds that HTML from the helper's
 * settings and a health report. Small readers turn a missing or wrongly typed member of the report
 * into false or empty text, so an incomplete report still gives a page. Rows and sentences pass
 * through one escaping function on their way into the reply body, because origins and claude's
 * output are foreign text. Nothing is kept between calls: the result lives in the reply.
 */
#include "helper/page.h"

#include <string>

#include "base/text.h"

namespace helper {

namespace {

// The page's one style sheet; the policy names its hash, so that nothing else applies. Change
// both together (base64 of its SHA-256).
constexpr std::string_view style =
    "body{font:16px/1.5 system-ui,sans-serif;max-width:40em;margin:2em auto;padding:0 1em;"
    "color:#222}h1{font-size:1.5em}dt{font-weight:bold}.bad{color:#a00000}.good{color:#006000}";
// The hash covers the exact bytes between the style tags, so even a line break added there would
// make the browser drop the sheet. With default-src at none, a script, picture or font added to
// the page would need a directive of its own here.
constexpr std::string_view policy =
    "default-src 'none'; style-src 'sha256-nJuiWzBroPr42a+MXcRFdPt4Iku9+sL6WFRR/XLphAw='; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Text of the page's own, an origin or whatever claude printed, as HTML text or attribute.
void appendEscaped(std::string& out, std::string_view text) {
  // Going byte by byte leaves UTF-8 intact: the bytes of a multi-byte character are above 127 and
  // match none of the cases.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

const boost::json::value* member(const Map& report, std::string_view name) {
  return report.if_contains(name);
}

// False for a missing member and also for one of another type, such as the string "true".
bool flag(const Map& report, std::string_view name) {
  const auto* v = member(report, name);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The view points into the report, so it must not outlive it; a missing member and an empty string
// look the same to the caller.
std::string_view text(const Map& report, std::string_view name) {
  const auto* v = member(report, name);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

void row(std::string& out, std::string_view term, std::string_view value) {
  out += "<dt>";
  appendEscaped(out, term);
  out += "</dt><dd>";
  appendEscaped(out, value);
  out += "</dd>";
}

void sentence(std::string& out, bool bad, std::string_view text) {
  out += bad ? "<p class=\"bad\">" : "<p class=\"good\">";
  appendEscaped(out, text);
  out += "</p>";
}

}  // namespace

bool wantsPage(const base::HTTPRequest& request) {
  // An empty Origin header counts as no Origin.
  if (request.method != "GET" || !request.header("Origin").value_or("").empty()) return false;
  std::string_view accept = request.header("Accept").value_or("");
  // Without a comma, find gives npos and substr keeps the whole value; the cut at the semicolon
  // works likewise. " TEXT/HTML ;q=0.9" loses its parameter, then its spaces, then its capitals,
  // and matches.
  std::string_view first = accept.substr(0, accept.find(','));
  first = base::trimSpace(first.substr(0, first.find(';')));
  return base::lowerASCII(std::string(first)) == "text/html";
}

void writePage(base::HTTPReply& reply, const Helper& h, const Map& report) {
  reply.set("Content-Type", "text/html; charset=utf-8");
  reply.set("Cache-Control", "no-store");
  reply.set("Content-Security-Policy", std::string(policy));
  reply.set("X-Content-Type-Options", "nosniff");
  reply.set("Referrer-Policy", "no-referrer");
  reply.status = 200;

  bool installed = flag(report, "installed");
  bool loggedIn = flag(report, "logged_in");
  std::string_view version = text(report, "version");
  std::string_view method = text(report, "auth_method");

  std::string& out = reply.body;
  out.clear();
  out +=
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>";
  appendEscaped(out, helperName);
  out += "</title><style>";
  out += style;
  out += "</style></head><body><main><h1>";
  appendEscaped(out, helperName);
  out += "</h1><p>Version ";
  appendEscaped(out, helperVersion);
  out += ", running on http://127.0.0.1:" + std::to_string(h.Port) + ".</p>";

  out += "<h2>Web pages it serves</h2><ul>";
  for (const std::string& origin : h.Origins) {
    out += "<li>";
    appendEscaped(out, origin);
    out += "</li>";
  }
  out += "</ul><h2>Claude Code</h2><dl>";
  row(out, "Installed", installed ? "yes" : "no");
  if (installed) {
    row(out, "Path", text(report, "path"));
    row(out, "Version", version.empty() ? "unknown" : version);
    std::string login = loggedIn ? "yes" : "no";
    // Gives for example "yes (claude.ai)"; the method is still raw here and is escaped by row.
    if (loggedIn && !method.empty()) login += " (" + std::string(method) + ")";
    row(out, "Logged in", login);
  }
  out += "</dl>";

  if (!installed) {
    sentence(out, true,
             "Claude Code is not installed: install it as its setup page says (" +
                 std::string(setupDocs) + "), then reload this page.");
  } else {
    // This test and the login test are independent, so a report that fails both gets both
    // sentences; the ready sentence needs both to pass.
    if (version.empty()) {
      sentence(out, true,
               "Claude Code did not tell its version: it may be damaged or still being "
               "installed. Run claude --version in a terminal to see why.");
    }
    if (!loggedIn) {
      sentence(out, true,
               "Claude Code is not logged in: open a terminal, run claude and log in, then "
               "reload this page.");
    }
    if (!version.empty() && loggedIn) {
      sentence(out, false, "Claude Code is ready: the web pages above can use it.");
    }
  }
  out += "</main></body></html>\n";
}

}  // namespace helper
