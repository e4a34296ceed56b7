/*
 * Builds the argument list and the standard-input line of a completion. The line's layout is
 * written once, as a template over an output type, and run with one output that appends text and
 * another that only adds up sizes. Building a line therefore walks the blocks twice, first to size
 * the buffer, then to fill it.
 */
#include "claude/contract.h"

#include <initializer_list>
#include <utility>

#include "base/json.h"

namespace claude {

std::vector<std::string> completionArgs(std::string_view schema, std::string_view model,
                                        std::string_view effort, std::string_view promptFile,
                                        bool partialMessages) {
  std::vector<std::string> args(streamArgs.begin(), streamArgs.end());
  // Room for 6 stream options, 1 for partial messages, 2 for the schema, 7 answer-only and 3
  // pairs, so the appends below never reallocate.
  args.reserve(22);
  if (partialMessages) args.emplace_back(partialMessagesOption);
  args.emplace_back(schemaOption);
  args.emplace_back(schema);
  args.insert(args.end(), answerOnlyArgs.begin(), answerOnlyArgs.end());
  for (auto [option, value] : {std::pair{modelOption, model}, std::pair{effortOption, effort},
                               std::pair{promptFileOption, promptFile}}) {
    args.emplace_back(option);
    args.emplace_back(value);
  }
  return args;
}

namespace {

// Writes the input line of `blocks` to `out`, which takes text as it is (`raw`) and as a JSON
// string (`string`): the line itself, or only its size.
template <typename Out>
void writeInputLine(const std::vector<block>& blocks, Out& out) {
  out.raw(R"({"message":{"content":[)");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const block& b = blocks[i];
    if (i > 0) out.raw(",");
    out.raw(R"({"type":)");
    out.string(b.Type);
    if (!b.Text.empty()) {
      out.raw(R"(,"text":)");
      out.string(b.Text);
    }
    if (b.Source) {
      out.raw(R"(,"source":{"type":)");
      out.string(b.Source->Type);
      out.raw(R"(,"media_type":)");
      out.string(b.Source->MediaType);
      out.raw(R"(,"data":)");
      out.string(b.Source->Data);
      out.raw("}");
    }
    out.raw("}");
  }
  out.raw(R"(],"role":"user"},"type":"user"})");
  out.raw("\n");
}

struct lineWriter {
  std::string line;
  void raw(std::string_view s) { line.append(s); }
  void string(std::string_view s) { base::appendJSONString(line, s); }
};

// Must stay in step with lineWriter, call for call, or the reported size differs from the line
// built.
struct lineCounter {
  std::size_t size = 0;
  void raw(std::string_view s) { size += s.size(); }
  void string(std::string_view s) { size += base::jsonStringSize(s); }
};

}  // namespace

// With no blocks the result is still 55: 23 bytes before them, 31 after and the line feed.
std::size_t inputLineSize(const std::vector<block>& blocks) {
  lineCounter c;
  writeInputLine(blocks, c);
  return c.size;
}

std::string inputLine(const std::vector<block>& blocks) {
  lineWriter w;
  w.line.reserve(inputLineSize(blocks));
  writeInputLine(blocks, w);
  // A member of a local is not moved implicitly on return; without std::move the whole line would
  // be copied.
  return std::move(w.line);
}

}  // namespace claude
