/*
 * Reads the command line into a ParsedFlags and writes the usage text, both driven by one table
 * that pairs an option's name with a pointer to the Flags member it fills. parseFlags goes through
 * the arguments from left to right, splits off a value after "=", looks the name up and lets the
 * member pointer's type choose how the value is read and stored. flagsUsage walks the same table,
 * so an entry added there is both parsed and documented.
 */
#include "helper/flags.h"

#include <charconv>
#include <limits>
#include <optional>
#include <variant>

#include "base/text.h"

namespace helper {

namespace {

// Where an option's value goes. Its kind, as the usage shows it, follows from the type: a
// bool is a switch.
using Target =
    std::variant<long long Flags::*, std::string Flags::*, bool Flags::*, multiFlag Flags::*>;

struct flag {
  std::string_view name;
  Target target;
  std::string usage;
};

// In name order, the order of the usage text.
const std::vector<flag>& flagTable() {
  // Built on the first call and kept until the program ends, so the pointers findFlag hands out
  // stay valid.
  static const std::vector<flag> table = {
      {"claude", &Flags::claude,
       "path of the claude program (default: found on PATH or in the usual places)"},
      {"origin", &Flags::origin,
       "a web page origin allowed to use the helper (default " +
           base::join(defaultOrigins(), ", ") + ")"},
      {"parallel", &Flags::parallel, "Claude requests at the same time"},
      {"port", &Flags::port, "port on 127.0.0.1"},
      {"version", &Flags::version, "print the version"},
  };
  return table;
}

struct kindName {
  std::string_view operator()(long long Flags::*) const { return "int"; }
  std::string_view operator()(std::string Flags::*) const { return "string"; }
  std::string_view operator()(bool Flags::*) const { return ""; }
  std::string_view operator()(multiFlag Flags::*) const { return "value"; }
};

// Numbers show their default after the usage text; the texts of the others say theirs in
// words, and the switch is off.
std::string defaultText(const Target& target) {
  static const Flags defaults;
  // A default of 0 yields no text; for parallel this gives "2", which flagsUsage shows as
  // "(default 2)".
  if (auto n = std::get_if<long long Flags::*>(&target); n && defaults.*(*n) != 0) {
    return std::to_string(defaults.*(*n));
  }
  return "";
}

const flag* findFlag(std::string_view name) {
  for (const flag& f : flagTable()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Decimal with an optional sign, within the range of long long.
bool parseInt(std::string_view s, long long& out) {
  bool negative = !s.empty() && s[0] == '-';
  // One sign at most is removed: from_chars takes none for an unsigned type, so "+-5" fails below.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  unsigned long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, or "80x" would pass as 80.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return false;
  // Bounding the magnitude keeps the cast and the negation below from overflowing.
  if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
  out = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

bool parseBool(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma operator stores the value, then returns true; out is untouched when no word
    // matches.
    if (s == t) return out = true, true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

base::Status malformed(std::string error) {
  return base::Status::Error(base::Code::invalid, std::move(error));
}

}  // namespace

std::string stopEventName(long long port) {
  return std::string(programName) + "-stop-" + std::to_string(port);
}

void multiFlag::Set(std::string v) { values.push_back(std::move(v)); }

std::string multiFlag::String() const { return base::join(values, ","); }

base::Result<ParsedFlags> parseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) return malformed("unexpected argument: " + args[i + 1]);
      break;
    }
    // The length check also guarantees that name[0] exists below.
    if (a.size() < 2 || a[0] != '-') return malformed("unexpected argument: " + args[i]);
    std::string_view name = a.substr(1);
    if (name[0] == '-') name.remove_prefix(1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return malformed("bad flag syntax: " + args[i]);
    }
    std::optional<std::string> value;
    // Only the first "=" splits, so "--claude=a=b" gives the value "a=b", and "--origin=" gives an
    // empty value rather than a missing one.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Built with append: GCC 12 at -O3 warns falsely (-Wrestrict) on "-" + std::string here.
    std::string shown = "-";
    shown.append(name);
    const flag* f = findFlag(name);
    if (f == nullptr) {
      // Checked only when the table has no such name; arguments further right are then never read.
      if (name == "h" || name == "help") {
        out.help = true;
        return out;
      }
      return malformed("flag provided but not defined: " + shown);
    }
    if (auto sw = std::get_if<bool Flags::*>(&f->target)) {
      bool on = true;
      // A switch never takes the next argument, so in "-version true" the word "true" is refused
      // on the next round.
      if (value && !parseBool(*value, on)) {
        return malformed("invalid boolean value \"" + *value + "\" for " + shown + ": parse error");
      }
      out.flags.*(*sw) = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return malformed("flag needs an argument: " + shown);
      // Taken as it stands, even with a leading dash, so "--port -1" works; advancing i keeps it
      // from being read as an option.
      value = args[++i];
    }
    if (auto n = std::get_if<long long Flags::*>(&f->target)) {
      // parseInt writes straight into the member, and only on success, so a repeated number
      // overwrites the earlier one.
      if (!parseInt(*value, out.flags.*(*n))) {
        return malformed("invalid value \"" + *value + "\" for flag " + shown + ": parse error");
      }
    } else if (auto s = std::get_if<std::string Flags::*>(&f->target)) {
      out.flags.*(*s) = std::move(*value);
    } else {
      (out.flags.*std::get<multiFlag Flags::*>(f->target)).Set(std::move(*value));
    }
  }
  return out;
}

std::string flagsUsage() {
  // Built with append alone: GCC 12 at -O3 warns falsely (-Wrestrict) on operator+ chains here.
  std::string out = "Usage of ";
  out.append(programName).append(":\n");
  for (const flag& f : flagTable()) {
    std::string_view kind = std::visit(kindName{}, f.target);
    out.append("  -").append(f.name);
    if (!kind.empty()) out.append(" ").append(kind);
    out.append("\n    \t").append(f.usage);
    if (std::string d = defaultText(f.target); !d.empty()) {
      out.append(" (default ").append(d).append(")");
    }
    out.append("\n");
  }
  return out;
}

}  // namespace helper
