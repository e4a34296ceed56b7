// The helper program: start-up and the log line. The command line is read by helper/flags,
// everything else is in the libraries of base/, claude/ and helper/.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.h"
#include "base/log.h"
#include "base/os.h"
#include "base/text.h"
#include "claude/spawn.h"
#include "helper/another_copy.h"
#include "helper/flags.h"
#include "helper/helper.h"
#include "helper/stale_prompts.h"

namespace {

constexpr const char* listenHost = "127.0.0.1";

// One line behind the local date and time, "2006/01/02 15:04:05 ", on standard error or, on
// Windows when that goes nowhere, in %LOCALAPPDATA%\lumetra-claude-helper\helper.log.
void logLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm local = *std::localtime(&t);  // lines are written only at start-up, by one thread
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  base::writeLog(stamp + text + "\n", helper::programName, helper::logFileName);
}

}  // namespace

int main(int argc, char** argv) {
  base::holdStopSignals();
  base::prepareStdStreams();
  base::returnLargeBlocks();
  base::limitThreadHeaps();
  // The helper starts children only through its runs: what one leaves behind ends with it.
  claude::containRunTrees();

  std::vector<std::string> args = base::commandArgs(argc, argv);
  base::Result<helper::ParsedFlags> parsed = helper::parseFlags(args);
  if (!parsed.ok()) {
    std::fputs((parsed.message() + "\n" + helper::flagsUsage()).c_str(), stderr);
    return 2;
  }
  if (parsed->help) {
    std::fputs(helper::flagsUsage().c_str(), stderr);
    return 0;
  }
  const helper::Flags& opts = parsed->flags;

  if (opts.version) {
    std::string line =
        std::string(helper::programName) + " " + std::string(helper::helperVersion) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  std::vector<std::string> origins = opts.origin.values;
  if (origins.empty()) origins = helper::defaultOrigins();

  // Past the range of int the capacity would wrap; any value that large means no limit.
  auto parallel =
      static_cast<int>(std::clamp<long long>(opts.parallel, -1, std::numeric_limits<int>::max()));
  auto h = helper::NewHelper(origins, static_cast<int>(opts.port), opts.claude, parallel);

  std::string address = std::string(listenHost) + ":" + std::to_string(opts.port);
  logLine("lumetra Claude helper " + std::string(helper::helperVersion) + " listening on http://" +
          address + " for " + base::join(origins, ", "));

  if (opts.port < 0 || opts.port > 65535) {
    logLine("listen tcp: address " + address + ": invalid port");
    return 1;
  }

  base::ServerOptions so;
  so.host = listenHost;
  so.port = static_cast<std::uint16_t>(opts.port);
  so.headerTimeout = std::chrono::seconds(10);
  so.idleTimeout = std::chrono::seconds(120);
  so.writeTimeout = std::chrono::seconds(30);
  base::Result<std::unique_ptr<base::Server>> listening =
      base::Server::Listen(so, helper::httpHandler(*h));
  if (!listening.ok()) {
    if (listening.status().code == base::Code::inUse) {
      switch (helper::whoHoldsPort(so.port)) {
        case helper::PortHolder::otherUser:
          logLine("port " + std::to_string(opts.port) + " is held by a program of another user");
          return 1;
        case helper::PortHolder::otherProgram:
          logLine("port " + std::to_string(opts.port) + " is in use by another program");
          return 1;
        case helper::PortHolder::ownCopy:
          break;
      }
      logLine("another copy of the helper already runs on port " + std::to_string(opts.port) +
              " \u2013 nothing to do");
      return 0;
    }
    logLine("listen tcp " + address + ": " + listening.message());
    return 1;
  }
  std::unique_ptr<base::Server> server = std::move(*listening);
  if (!server->checksPeerUser()) {
    logLine(
        "this system names no owner of a connection: programs of every user of this "
        "computer may use the helper");
  }
  helper::removeStalePrompts(h->Workdir);
  // Every completion in flight gets the stopping reply, its run ends with its tree and prompt
  // file, the replies are written, and run() returns; the server's end then ends what still
  // runs (a health check). On Windows the request is keyed by the port, so that the installer
  // asks exactly the copy that serves it.
  base::onStopSignal(helper::stopEventName(so.port),
                     [&h, s = server.get()] { helper::Stop(*h, *s); });
  server->run();
  return 0;
}
