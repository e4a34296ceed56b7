// A completion body of any bytes: decoding and checkRequest never fail badly, and a request
// that passes has every member within its rules. The schema survives compact unchanged in
// meaning.
#include <boost/json.hpp>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "check.h"
#include "helper/helper.h"
#include "helper/request.h"

namespace {

bool modelChars(std::string_view m) {
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Odd sizes stand for a body that the reader cut at its limit.
  base::Result<helper::Request> d = helper::decodeRequest(std::string(body), size % 2 == 1);
  if (!d.ok()) {
    FUZZ_CHECK(!d.message().empty());
    return 0;
  }
  helper::Request& r = *d;
  const helper::Request before = r;
  const std::size_t parts = r.Content.size();
  base::Result<std::vector<helper::block>> checked = helper::checkRequest(r);
  if (!checked.ok()) {
    FUZZ_CHECK(!checked.message().empty());
    // A failed check leaves the request as it was.
    FUZZ_CHECK(r.System == before.System && r.Content == before.Content &&
               r.Schema == before.Schema && r.Model == before.Model && r.Effort == before.Effort &&
               r.TimeoutS == before.TimeoutS);
    return 0;
  }
  const std::vector<helper::block>& blocks = *checked;
  const std::string& system = r.System;
  FUZZ_CHECK(system.size() <= 400000 && !base::trimSpace(system).empty());
  FUZZ_CHECK(blocks.size() == parts && parts >= 1 && parts <= 24);
  for (const helper::block& b : blocks) {
    if (b.Type == "text") {
      FUZZ_CHECK(!b.Source);
    } else {
      FUZZ_CHECK(b.Type == "image" && b.Source && b.Text.empty());
      FUZZ_CHECK(b.Source->Type == "base64");
      const std::string& m = b.Source->MediaType;
      FUZZ_CHECK(m == "image/jpeg" || m == "image/png" || m == "image/gif" || m == "image/webp");
    }
  }
  FUZZ_CHECK(r.Effort == "low" || r.Effort == "medium" || r.Effort == "high" ||
             r.Effort == "xhigh" || r.Effort == "max");
  FUZZ_CHECK(r.TimeoutS >= 30 && r.TimeoutS <= 1800);
  FUZZ_CHECK(!r.Model.empty() && r.Model.size() <= 64 && modelChars(r.Model));
  FUZZ_CHECK(r.Schema);

  boost::system::error_code ec;
  boost::json::value schema = boost::json::parse(*r.Schema, ec, {}, base::parseOptions());
  FUZZ_CHECK(!ec && schema.is_object());
  std::string compacted = helper::compact(*r.Schema);
  FUZZ_CHECK(compacted.size() <= r.Schema->size());
  boost::json::value back = boost::json::parse(compacted, ec, {}, base::parseOptions());
  FUZZ_CHECK(!ec && back == schema);
  base::destroyDeep(std::move(schema));
  base::destroyDeep(std::move(back));
  return 0;
}
