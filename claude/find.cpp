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
      return {found, false};
    case OwnEntry::file:
      return {native, true};
    case OwnEntry::other:
      break;
  }
  return {};
}

}  // namespace claude
