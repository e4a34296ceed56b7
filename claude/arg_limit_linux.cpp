#include <sys/resource.h>

#include <algorithm>

#include "base/os.h"
#include "claude/arg_limit.h"
#include "claude/run.h"

namespace claude {

namespace {

// Linux's execve refuses with E2BIG a single string of 32 pages (NUL included), and strings
// plus their pointers past a quarter of the stack limit, at most 6 MiB and at least 128 KiB.
constexpr std::size_t maxString = 32 * 4096;
constexpr std::size_t maxTotalCap = 6 << 20;
constexpr std::size_t minTotal = 128 * 1024;

std::size_t totalLimit() {
  rlimit stack{};
  std::size_t limit = maxTotalCap;
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    limit = std::min<std::size_t>(stack.rlim_cur / 4, maxTotalCap);
  }
  return std::max(limit, minTotal);
}

}  // namespace

overLimit argumentsOverLimit(const std::string& path, const std::vector<std::string>& args) {
  const std::vector<std::string> env = childEnv(base::environment());
  std::size_t longest = path.size() + 1, total = 0, count = 1 + args.size() + env.size();
  total += path.size() + 1;
  for (const auto* list : {&args, &env}) {
    for (const std::string& s : *list) {
      longest = std::max(longest, s.size() + 1);
      total += s.size() + 1;
    }
  }
  total += count * sizeof(char*);
  std::size_t over = std::max(longest > maxString ? longest - maxString : 0,
                              total > totalLimit() ? total - totalLimit() : 0);
  return {over, "bytes"};
}

}  // namespace claude
