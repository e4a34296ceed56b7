#include "claude/find.h"

#include "base/os.h"
#include "claude/contract.h"

namespace claude {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// Where the file name starts: after the last separator of either kind, as Windows reads them.
std::size_t nameStart(std::string_view path) {
  std::size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? 0 : sep + 1;
}

// The extension is the text from the last "." of the file name to its end.
bool hasExeExtension(std::string_view path) {
  std::string_view name = path.substr(nameStart(path));
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && equalNoCase(name.substr(dot), ".exe");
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
  if (!equalNoCase(std::string_view(found).substr(name), npmInstallName)) {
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
