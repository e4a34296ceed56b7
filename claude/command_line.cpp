#include "claude/command_line.h"

#include <map>
#include <set>

#include "base/os.h"
#include "claude/contract.h"

namespace claude {

namespace {

bool needsQuotes(std::string_view arg) {
  // CommandLineToArgvW splits on blanks only; newline and vertical tab are quoted as well
  // because the C runtimes of some programs split on them too.
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// cmd.exe reads none of these as syntax; CommandLineToArgvW needs quotes only around blanks.
bool plainProgram(std::string_view program) {
  if (program.empty()) return false;
  for (char c : program) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("\\/:._-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// UTF-16 characters of valid UTF-8: one per lead byte, two for a four-byte sequence.
std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

// What quoteArg adds to `arg`: the quotes and the backslashes doubled before a quote.
std::size_t quotingLength(std::string_view arg) {
  if (!needsQuotes(arg)) return 0;
  std::size_t added = 2, backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') added += backslashes + 1;
    backslashes = 0;
  }
  return added + backslashes;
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
  bool quoted = !plainProgram(program);
  if (quoted) line += '"';
  line += program;
  if (quoted) line += '"';
  for (const auto& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  return line;
}

std::size_t commandLineLength(std::string_view program, const std::vector<std::string>& args) {
  std::size_t n = utf16Length(program) + (plainProgram(program) ? 0 : 2);
  for (const auto& a : args) n += 1 + utf16Length(a) + quotingLength(a);
  return n;
}

std::u16string environmentBlock(const std::vector<std::string>& env, std::string_view systemRoot) {
  // Of entries whose names differ only in case the last one is kept, where it stands: the
  // child sees the order it was given (the forced entry first), which Windows accepts.
  // A forced entry outranks the user's variants of its name: a later
  // "claude_code_disable_nonessential_traffic=0" would otherwise be the one the child reads.
  // The names of the forced entries given, each with its entry.
  std::map<std::u16string, std::string_view> forced;
  for (const forcedVar& f : forcedEnv) {
    for (const auto& e : env) {
      if (e == f.entry) forced.emplace(nameKey(f.name), f.entry);
    }
  }
  std::vector<const std::string*> kept;
  std::set<std::u16string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->empty() || it->find('\0') != std::string::npos) continue;
    std::u16string key = nameKey(entryName(*it));
    if (auto f = forced.find(key); f != forced.end() && *it != f->second) continue;
    if (seen.insert(std::move(key)).second) kept.push_back(&*it);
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
