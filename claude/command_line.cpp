#include "claude/command_line.h"

#include <set>

#include "base/os.h"

namespace claude {

namespace {

bool needsQuotes(std::string_view arg) {
  // CommandLineToArgvW splits on blanks only; newline and vertical tab are quoted as well
  // because the C runtimes of some programs split on them too.
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// The name of an entry. Windows keeps per-drive current folders as "=C:=C:\dir": a leading
// "=" belongs to the name.
std::string_view entryName(std::string_view entry) {
  auto eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Windows compares variable names case-insensitively by their upper-case form. Only ASCII
// letters are folded: variable names outside ASCII do not occur in practice.
std::u16string nameKey(std::string_view name) {
  std::u16string key = base::toUTF16(name);
  for (auto& c : key)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return key;
}

}  // namespace

std::string quoteArg(std::string_view arg) {
  if (!needsQuotes(arg)) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
  // Appended piece by piece: GCC 12 at -O3 takes "\"" + string for an overlapping copy
  // (a false -Wrestrict).
  std::string line;
  bool quoted = program.empty() || program.find_first_of(" \t") != std::string_view::npos;
  if (quoted) line += '"';
  line += program;
  if (quoted) line += '"';
  for (const auto& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  return line;
}

std::u16string environmentBlock(const std::vector<std::string>& env, std::string_view systemRoot) {
  // Of entries whose names differ only in case the last one is kept, where it stands: the
  // child sees the order it was given (the forced entry first), which Windows accepts.
  std::vector<const std::string*> kept;
  std::set<std::u16string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->empty() || it->find('\0') != std::string::npos) continue;
    if (seen.insert(nameKey(entryName(*it))).second) kept.push_back(&*it);
  }
  std::u16string block;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    block += base::toUTF16(**it);
    block += u'\0';
  }
  if (!systemRoot.empty() && systemRoot.find('\0') == std::string_view::npos &&
      !seen.count(u"SYSTEMROOT")) {
    block += base::toUTF16("SYSTEMROOT=" + std::string(systemRoot));
    block += u'\0';
  }
  // An empty block still needs its two NULs.
  if (block.empty()) block += u'\0';
  block += u'\0';
  return block;
}

}  // namespace claude
