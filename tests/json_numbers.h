// For tests and fuzz targets: what a parsed event's numbers become when they are kept as
// double-precision values, the form in which the helper writes a passed-through event.
#pragma once

#include <boost/json.hpp>
#include <vector>

namespace testjson {

namespace json = boost::json;

// Turns every integer of `root` into a double, at every depth, without recursion.
inline void numbersToDouble(json::value& root) {
  std::vector<json::value*> stack{&root};
  while (!stack.empty()) {
    json::value* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case json::kind::int64:
        *v = static_cast<double>(v->get_int64());
        break;
      case json::kind::uint64:
        *v = static_cast<double>(v->get_uint64());
        break;
      case json::kind::object:
        for (auto& kv : v->get_object()) stack.push_back(&kv.value());
        break;
      case json::kind::array:
        for (auto& e : v->get_array()) stack.push_back(&e);
        break;
      default:
        break;
    }
  }
}

}  // namespace testjson
