#include "helper/stale_prompts.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/os.h"

namespace helper {

namespace {

namespace fs = std::filesystem;

// The names writePrompt makes.
bool isPromptName(std::string_view name) {
  constexpr std::string_view prefix = "prompt-", suffix = ".txt";
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return name.find_first_not_of("0123456789") == std::string_view::npos;
}

fs::path pathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

void removeStalePrompts(const std::string& workdir) {
  if (base::entryKind(workdir) != base::EntryKind::folder) return;
  // A folder planted by someone else (a link, another owner) is not ours to clean.
  if (!base::makePrivateDir(workdir).ok()) return;
  std::error_code ec;
  for (fs::directory_iterator it(pathOf(workdir), ec), end; !ec && it != end; it.increment(ec)) {
    std::u8string name = it->path().filename().u8string();
    if (!isPromptName(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()))) {
      continue;
    }
    // Only what no running copy holds, and no link or folder.
    std::u8string path = it->path().u8string();
    base::removeUnusedFile(std::string(path.begin(), path.end()));
  }
}

}  // namespace helper
