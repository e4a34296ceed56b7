#include <chrono>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "claude/contract.h"
#include "claude/find.h"
#include "helper/helper.h"

namespace helper {

namespace {

constexpr auto cacheLife = std::chrono::seconds(30);
constexpr auto probeTime = std::chrono::seconds(20);

std::vector<std::string> argList(auto const& fixed) {
  return std::vector<std::string>(fixed.begin(), fixed.end());
}

}  // namespace

std::shared_ptr<const Map> Helper::cachedHealth() {
  std::unique_lock lock(mu, std::try_to_lock);
  if (lock && health && now() - healthAt < cacheLife) return health;
  return nullptr;
}

std::shared_ptr<const Map> Helper::Health(const base::ContextPtr& ctx) {
  // Held through both probes: a second request waits and then gets this report.
  std::lock_guard lock(mu);
  if (health && now() - healthAt < cacheLife) return health;

  auto report = std::make_shared<Map>();
  (*report)["helper"] = helperVersion;
  (*report)["installed"] = false;
  (*report)["logged_in"] = false;

  // The program a completion would run when there is one (npm's native program rather than its
  // wrapper), so the report names and probes that.
  claude::Program program = claude::chooseProgram(ClaudeBin);
  const std::string& path = program.path;
  bool cutByClient = false;
  if (!path.empty()) {
    (*report)["installed"] = true;
    (*report)["path"] = path;
  }
  // npm's placeholder is never run: it is installed, with no version to tell.
  if (!path.empty() && !program.placeholder) {
    auto probe = base::Context::WithTimeout(ctx, probeTime);

    claude::runResult version =
        runClaude(probe, path, argList(claude::versionArgs), std::nullopt, {});
    if (version.status.ok()) {
      // The first line, from the start of the output however much follows it.
      std::string_view out = version.outStart;
      (*report)["version"] = base::trimSpace(out.substr(0, out.find('\n')));
    }

    claude::runResult login = runClaude(probe, path, argList(claude::loginArgs), std::nullopt, {});
    if (login.status.ok()) {
      boost::system::error_code ec;
      boost::json::value status =
          boost::json::parse(base::trimSpace(login.out), ec, {}, base::parseOptions());
      if (!ec && (status.is_object() || status.is_null())) {
        bool loggedIn = false;
        std::string method;
        if (const auto* o = status.if_object()) {
          if (auto it = o->find(claude::loggedInMember); it != o->end() && it->value().is_bool()) {
            loggedIn = it->value().get_bool();
          }
          if (auto it = o->find(claude::authMethodMember);
              it != o->end() && it->value().is_string()) {
            method = it->value().get_string();
          }
        }
        (*report)["logged_in"] = loggedIn;
        (*report)["auth_method"] = method;
      }
      base::destroyDeep(std::move(status));
    }
    cutByClient = (!version.status.ok() || !login.status.ok()) && ctx->done();
    probe->cancel();
  }

  // A report cut short because its page went away goes to nobody and is not kept: the next
  // request runs the probes again. One cut by the probes' own time limit is the truth, and
  // stays.
  if (cutByClient) return report;
  health = report;
  healthAt = now();
  return report;
}

}  // namespace helper
