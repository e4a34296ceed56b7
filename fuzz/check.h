// What a fuzz target asserts: a broken property prints what broke and aborts, which libFuzzer
// reports as a crash and keeps the input for; and value equality for JSON read back by
// Boost's plain parser. Used by the targets in this folder only.
#pragma once

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace fuzz {

// Equal values; numbers by value, doubles within 8 units in the last place: Boost 1.81's
// reader can miss the nearest double by a few (the helper's own readers do not, and the
// targets check exactness apart from this).
inline bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (!a.is_double() && !b.is_double()) return a == b;
    double x = a.to_number<double>(), y = b.to_number<double>();
    for (int i = 0; i < 8 && x != y; ++i) x = std::nextafter(x, y);
    return x == y;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const boost::json::value* o = y.if_contains(m.key());
      if (!o || !sameValue(m.value(), *o)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace fuzz
