// The helper program: command line, start-up, the log line. Everything else is in the core.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/error.hpp>

#include "base/http_server.h"
#include "base/memory.h"
#include "base/stdio.h"
#include "helper/another_copy.h"
#include "helper/helper.h"
#include "helper/stale_prompts.h"

namespace {

constexpr std::string_view programName = "lumetra-claude-helper";
constexpr const char* listenHost = "127.0.0.1";

// One line on standard error behind the local date and time, "2006/01/02 15:04:05 ".
void logLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm local = *std::localtime(&t);  // lines are written only at start-up, by one thread
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The repeatable origin option: every occurrence appends its value.
struct multiFlag {
  std::vector<std::string> values;
  void Set(std::string v) { values.push_back(std::move(v)); }
  std::string String() const {
    std::string out;
    for (const auto& v : values) {
      if (!out.empty()) out += ',';
      out += v;
    }
    return out;
  }
};

struct Options {
  long long port = 47321;
  std::string claude;
  long long parallel = 2;
  bool version = false;
  multiFlag origin;
};

struct Flag {
  std::string_view kind;  // "int", "string", "value", or "" for a switch
  std::string usage;
  std::string defaultText;  // shown as "(default X)" when not empty
};

std::map<std::string_view, Flag> flagTable() {
  return {
      {"claude",
       {"string", "path of the claude program (default: found on PATH or in the usual places)",
        ""}},
      {"origin",
       {"value",
        std::string("a web page origin allowed to use the helper (default ") +
            std::string(helper::defaultOrigin) + ")",
        ""}},
      {"parallel", {"int", "Claude requests at the same time", "2"}},
      {"port", {"int", "port on 127.0.0.1", "47321"}},
      {"version", {"", "print the version", ""}},
  };
}

std::string usage() {
  // Built with append alone: GCC 12 at -O3 warns falsely (-Wrestrict) on operator+ chains here.
  std::string out = "Usage of ";
  out.append(programName).append(":\n");
  for (const auto& [name, f] : flagTable()) {
    out.append("  -").append(name);
    if (!f.kind.empty()) out.append(" ").append(f.kind);
    out.append("\n    \t").append(f.usage);
    if (!f.defaultText.empty()) out.append(" (default ").append(f.defaultText).append(")");
    out.append("\n");
  }
  return out;
}

bool parseInt(std::string_view s, long long& out) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  unsigned long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return false;
  if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
  out = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

bool parseBool(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

enum class Parsed { ok, help, bad };

// Options written with one or two dashes, "-name=value" or "-name value" (a switch takes only
// "=value"). Parsing stops at the first argument that is not an option, or after "--".
Parsed parseArgs(const std::vector<std::string>& args, Options& o, std::string& error) {
  const auto flags = flagTable();
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') return Parsed::ok;
    std::string_view name = a.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) return Parsed::ok;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error = "bad flag syntax: " + std::string(a);
      return Parsed::bad;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    auto it = flags.find(name);
    if (it == flags.end()) {
      if (name == "h" || name == "help") return Parsed::help;
      error = "flag provided but not defined: -" + std::string(name);
      return Parsed::bad;
    }
    const Flag& f = it->second;
    if (f.kind.empty()) {
      bool on = true;
      if (value && !parseBool(*value, on)) {
        error =
            "invalid boolean value \"" + *value + "\" for -" + std::string(name) + ": parse error";
        return Parsed::bad;
      }
      o.version = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error = "flag needs an argument: -" + std::string(name);
        return Parsed::bad;
      }
      value = args[++i];
    }
    if (f.kind == "int") {
      long long n = 0;
      if (!parseInt(*value, n)) {
        error = "invalid value \"" + *value + "\" for flag -" + std::string(name) + ": parse error";
        return Parsed::bad;
      }
      (name == "port" ? o.port : o.parallel) = n;
    } else if (name == "claude") {
      o.claude = *value;
    } else {
      o.origin.Set(*value);
    }
  }
  return Parsed::ok;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  base::prepareStdStreams();
  base::returnLargeBlocks();
  base::limitThreadHeaps();

  Options opts;
  std::string error;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (parseArgs(args, opts, error)) {
    case Parsed::help:
      std::fputs(usage().c_str(), stderr);
      return 0;
    case Parsed::bad:
      std::fputs((error + "\n" + usage()).c_str(), stderr);
      return 2;
    case Parsed::ok:
      break;
  }

  if (opts.version) {
    std::string line = std::string(programName) + " " + std::string(helper::helperVersion) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  std::vector<std::string> origins = opts.origin.values;
  if (origins.empty()) origins.push_back(std::string(helper::defaultOrigin));

  // Past the range of int the capacity would wrap; any value that large means no limit.
  auto parallel =
      static_cast<int>(std::clamp<long long>(opts.parallel, -1, std::numeric_limits<int>::max()));
  auto h = helper::NewHelper(origins, static_cast<int>(opts.port), opts.claude, parallel);

  std::string address = std::string(listenHost) + ":" + std::to_string(opts.port);
  logLine("lumetra Claude helper " + std::string(helper::helperVersion) + " listening on http://" +
          address + " for " + join(origins, ", "));

  if (opts.port < 0 || opts.port > 65535) {
    logLine("listen tcp: address " + address + ": invalid port");
    return 1;
  }

  base::ServerOptions so;
  so.host = listenHost;
  so.port = static_cast<std::uint16_t>(opts.port);
  so.headerTimeout = std::chrono::seconds(10);
  so.idleTimeout = std::chrono::seconds(120);
  so.quiet = base::returnFreeMemory;
  helper::Helper* served = h.get();
  auto [server, ec] =
      base::Server::Listen(so, [served](base::HTTPReply& reply, base::HTTPRequest& request) {
        served->ServeHTTP(reply, request);
      });
  if (!server) {
    if (ec == boost::asio::error::address_in_use) {
      if (!helper::anotherCopyListens(so.port)) {
        logLine("port " + std::to_string(opts.port) + " is in use by another program");
        return 1;
      }
      logLine("another copy of the helper already runs on port " + std::to_string(opts.port) +
              " \u2013 nothing to do");
      return 0;
    }
    logLine("listen tcp " + address + ": " + ec.message());
    return 1;
  }
  helper::removeStalePrompts(h->Workdir);
  server->run();
  return 0;
}
