/*
 * Turns the body of a completion request into a Request and then checks it, in two steps that must
 * run in that order. decodeRequest reads the JSON through tables of member names and keeps the
 * body alive beside the views taken from it. checkRequest then applies the limits, decodes each
 * content part from its raw text and fills in defaults. Both report the first problem met as a
 * status whose message says what is wrong.
 */
#include "helper/request.h"

#include <algorithm>

#include "base/scan.h"
#include "base/text.h"

namespace helper {

namespace {

constexpr std::size_t maxSystemBytes = 400000;
constexpr std::size_t maxParts = 24;
constexpr std::size_t maxModelChars = 64;

constexpr std::string_view systemMessage = "system must be a text of at most 400,000 characters";
constexpr std::string_view partMessage = "a content part is not valid";
constexpr std::string_view pictureMessage = "a picture must be base64 JPEG, PNG, GIF or WebP";

// The characters of model names, as a table.
struct charClass {
  bool in[256] = {};
  // The constructor is constexpr, so the tables below are built at compile time and are read-only
  // afterwards.
  explicit constexpr charClass(std::string_view extra) {
    // In ASCII a small letter lies 32 above its capital: 'A' is 65 and 'a' is 97.
    for (int c = 'A'; c <= 'Z'; ++c) in[c] = in[c + 32] = true;
    for (int c = '0'; c <= '9'; ++c) in[c] = true;
    // The cast keeps a byte above 127 from becoming a negative index where char is signed.
    for (char c : extra) in[static_cast<unsigned char>(c)] = true;
  }
  // True for empty text, so a caller that needs at least one character must test for that itself.
  bool all(std::string_view s) const {
    for (char c : s) {
      if (!in[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }
};
constexpr charClass modelChars(".-[]");
constexpr charClass alnum("");

constexpr std::string_view imageTypes[] = {"image/jpeg", "image/png", "image/gif", "image/webp"};
constexpr std::string_view efforts[] = {"low", "medium", "high", "xhigh", "max"};

// Compares exactly, capitals included: "image/png" is in its list, "image/PNG" is not.
bool oneOf(std::string_view s, const auto& set) {
  for (std::string_view e : set) {
    if (s == e) return true;
  }
  return false;
}

using base::jsonReader;

// The members of the body. The raw values ("schema", each content part) are taken from the
// body as they stand; a content part is a view of it.
constexpr base::jsonField<Request> requestFields[] = {
    {"system", [](jsonReader& in, Request& r) { in.text(r.System); }},
    {"content",
     [](jsonReader& in, Request& r) {
       // The parts are gathered apart and then assigned, so the member replaces what Content held
       // and does not add to it.
       std::vector<base::rawJSON> parts;
       in.list([&] { parts.push_back(in.raw()); });
       r.Content = std::move(parts);
     }},
    {"schema",
     [](jsonReader& in, Request& r) {
       // The only JSON value that starts with n is null. It leaves the schema unset, the same as
       // leaving the member out, and checkRequest refuses both.
       if (in.peek() == 'n') {
         in.skip();
         r.Schema.reset();
       } else {
         r.Schema = in.raw().str();
       }
     }},
    {"model", [](jsonReader& in, Request& r) { in.text(r.Model); }},
    {"effort", [](jsonReader& in, Request& r) { in.text(r.Effort); }},
    {"timeout_s", [](jsonReader& in, Request& r) { in.integer(r.TimeoutS); }},
};

// The members of a content part, and of its "source".
constexpr base::jsonField<source> sourceFields[] = {
    {"type", [](jsonReader& in, source& s) { in.text(s.Type); }},
    {"media_type", [](jsonReader& in, source& s) { in.text(s.MediaType); }},
    {"data", [](jsonReader& in, source& s) { in.text(s.Data); }},
};
constexpr base::jsonField<block> blockFields[] = {
    {"type", [](jsonReader& in, block& b) { in.text(b.Type); }},
    {"text", [](jsonReader& in, block& b) { in.text(b.Text); }},
    {"source",
     [](jsonReader& in, block& b) {
       // The source is created before it is read; when record returns false it is removed again,
       // so that checkRequest can take its presence to mean that the part brought one.
       if (!in.record(sourceFields, b.Source.emplace())) b.Source.reset();
     }},
};

// A content part: an object of blockFields, or null, which leaves the block empty.
std::optional<block> decodeBlock(std::string_view raw) {
  jsonReader in(raw);
  block b;
  in.record(blockFields, b);
  // Text left over after the value makes the part invalid too. A null part passes here with an
  // empty type, and checkRequest then turns it away as neither text nor image.
  if (!in.status().ok() || !in.atEnd()) return std::nullopt;
  return b;
}

// The first character settles the kind, so "[1]" fails at once; skipping the value then proves
// that it is well formed and that nothing follows it.
bool isObjectText(std::string_view text) {
  jsonReader in(text);
  if (in.peek() != '{') return false;
  in.skip();
  return in.status().ok() && in.atEnd();
}

}  // namespace

base::Result<Request> decodeRequest(std::string body, bool bodyTooLarge) {
  // The body moves to shared storage before reading starts, because the content parts are views of
  // it: moving the Request later moves the pointer and leaves the bytes where they are.
  auto owner = std::make_shared<const std::string>(std::move(body));
  // For a body over the limit, the reader gets the text about its size to use in place of the one
  // about an unexpected end.
  jsonReader in(*owner, bodyTooLarge ? bodyTooLargeText : "unexpected end of input");
  Request r;
  char first = in.peek();
  if (first == '{' || first == 'n') {
    in.record(requestFields, r);  // null is a request of no members
  } else {
    in.refuse("the request must be a JSON object");
  }
  if (base::Status s = in.status(); !s.ok()) return s;
  // From here the Request owns the text its parts point into; without this they would dangle on
  // return.
  r.body = std::move(owner);
  return r;
}

// Takes the request by reference because the defaults are stored in it; the blocks come back in
// the order of the content.
base::Result<std::vector<block>> checkRequest(Request& r) {
  auto fail = [](std::string_view message) {
    return base::Status::Error(base::Code::invalid, std::string(message));
  };
  // A system text of nothing but white space is refused like an empty one.
  if (r.System.size() > maxSystemBytes || base::trimSpace(r.System).empty()) {
    return fail(systemMessage);
  }
  if (r.Content.empty() || r.Content.size() > maxParts) {
    return fail("content must have 1 to " + std::to_string(maxParts) + " parts");
  }
  std::vector<block> blocks;
  blocks.reserve(r.Content.size());
  for (const base::rawJSON& raw : r.Content) {
    std::optional<block> b = decodeBlock(raw.text());
    if (!b) return fail(partMessage);
    if (b->Type == "text") {
      // An empty text is accepted in a text part; a source is not.
      if (b->Source) return fail("a text part has a source");
    } else if (b->Type == "image") {
      const std::optional<source>& s = b->Source;
      // The test for a missing source comes first, since the ones after it read through it. A
      // picture that also carries text is refused.
      if (!s || s->Type != "base64" || !oneOf(s->MediaType, imageTypes) || !b->Text.empty()) {
        return fail(pictureMessage);
      }
      if (!base::allBase64(s->Data)) return fail(pictureMessage);
    } else {
      return fail("content parts must be text or image");
    }
    blocks.push_back(std::move(*b));
  }
  if (!r.Schema || !isObjectText(*r.Schema)) return fail("schema must be a JSON object");
  // The name follows "--model" among claude's arguments: a leading "-" would make it an
  // option of its own.
  if (r.Model.empty() || r.Model.size() > maxModelChars || !modelChars.all(r.Model) ||
      !alnum.all(r.Model.substr(0, 1))) {
    return fail("model is not valid");
  }
  // The defaults are written into the request only once every check has passed.
  const std::string_view effort = r.Effort.empty() ? std::string_view("low") : r.Effort;
  if (!oneOf(effort, efforts)) return fail("effort must be low, medium, high, xhigh or max");
  // Here effort is a view of the literal "low", not of r.Effort, so the assignment does not read
  // from the string it changes.
  if (r.Effort.empty()) r.Effort = effort;
  // Zero or less means 240 seconds, and other values are pulled into range: 10 becomes 30, 600
  // stays and 5000 becomes 1800.
  r.TimeoutS = std::clamp<std::int64_t>(r.TimeoutS <= 0 ? 240 : r.TimeoutS, 30, 1800);
  return blocks;
}

}  // namespace helper
