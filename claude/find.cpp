#include "claude/find.h"

#include "base/os.h"
#include "base/text.h"
#include "claude/contract.h"

namespace claude {

namespace {

// Where the file name starts: after the last separator of either kind, as Windows reads them.
std::size_t nameStart(std::string_view path) {
  std::size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? 0 : sep + 1;
}

// The extension is the text from the last "." of the file name to its end.
bool hasExeExtension(std::string_view path) {
  std::string_view name = path.substr(nameStart(path));
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && base::equalFoldASCII(name.substr(dot), ".exe");
}

// The last `n` entries of `path`, the last first, split at either separator.
std::vector<std::string_view> lastEntries(std::string_view path, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() < n) {
    std::size_t sep = path.find_last_of("\\/");
    out.push_back(sep == std::string_view::npos ? path : path.substr(sep + 1));
    if (sep == std::string_view::npos) break;
    path = path.substr(0, sep);
  }
  return out;
}

// The path names an entry of npm's package's bin folder:
// .../@anthropic-ai/claude-code/bin/<name>.
bool inPackageBin(std::string_view path) {
  std::vector<std::string_view> e = lastEntries(path, 4);
  return e.size() == 4 && !e[0].empty() && e[1] == npmPackageBin[2] && e[2] == npmPackageBin[1] &&
         e[3] == npmPackageBin[0];
}

// The folder of `path`, without its separator.
std::string_view folderOf(std::string_view path) {
  std::size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? std::string_view() : path.substr(0, sep);
}

}  // namespace

bool isFile(const std::string& path) { return base::entryKind(path) == base::EntryKind::file; }

std::string find(const std::string& claudeBin) {
  // A configured path is taken at its word: falling back to a search would run a program
  // the user did not choose.
  if (!claudeBin.empty()) return isFile(claudeBin) ? claudeBin : std::string();
  if (std::string hit = base::lookPath(std::string(commandName)); !hit.empty()) return hit;
  for (std::string& place : fixedPlaces()) {
    if (isFile(place)) return std::move(place);
  }
  return {};
}

Program windowsProgram(const std::string& found) {
  if (found.empty()) return {};
  std::size_t name = nameStart(found);
  if (!base::equalFoldASCII(std::string_view(found).substr(name), npmInstallName)) {
    return {found, hasExeExtension(found)};
  }
  // The folder without its last separator (unless it is the root), so the path comes out with
  // the system's separators only.
  std::vector<std::string_view> parts = {
      std::string_view(found).substr(0, name > 1 ? name - 1 : name)};
  parts.insert(parts.end(), npmNativeProgram.begin(), npmNativeProgram.end());
  std::string native = base::joinPath(parts);
  switch (ownEntry(native)) {
    case OwnEntry::absent:
      return {found, false, false, true};
    case OwnEntry::file:
      return {native, true};
    case OwnEntry::other:
      // Not a program: the platform package's runs, or nothing (platformProgram).
      return {native, false, true};
  }
  return {};
}

Program platformProgram(const Program& chosen) {
  if (chosen.path.empty()) return chosen;
  // npm links its bin folder's entry to the package's; a link chain that never reaches the
  // package leaves the choice as it was. Bounded as the system bounds links.
  std::optional<std::string> entry = chosen.path;
  for (int hops = 0; entry && !inPackageBin(*entry); ++hops) {
    entry = hops < 40 ? linkTarget(*entry) : std::nullopt;
  }
  if (!entry) return chosen;
  if (!chosen.placeholder && ownEntry(*entry) == OwnEntry::file && nativeProgram(*entry)) {
    return chosen;
  }
  // .../@anthropic-ai/claude-code/bin/claude.exe: the package and the folder of its scope.
  std::string_view package = folderOf(folderOf(*entry));
  std::string_view scope = folderOf(package);
  for (std::string_view name : platformPackages()) {
    for (const std::string& candidate :
         {base::joinPath({package, "node_modules", npmPackageBin[0], name, platformProgramName}),
          base::joinPath({scope, name, platformProgramName})}) {
      // Run directly, never through a shell or another placeholder: only a native program.
      if (nativeProgram(candidate)) return {candidate, true};
    }
  }
  return {chosen.path, false, true};
}

}  // namespace claude
