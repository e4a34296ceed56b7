#include "claude/contract.h"

#include <initializer_list>
#include <utility>

#include "base/json.h"

namespace claude {

std::vector<std::string> completionArgs(std::string_view schema, std::string_view model,
                                        std::string_view effort, std::string_view promptFile,
                                        bool partialMessages) {
  std::vector<std::string> args(streamArgs.begin(), streamArgs.end());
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

std::string inputLine(const std::vector<block>& blocks) {
  std::size_t size = 64;
  for (const auto& b : blocks) {
    size += b.Text.size() + 64;
    if (b.Source) size += b.Source->Data.size() + b.Source->MediaType.size() + 64;
  }
  std::string line;
  line.reserve(size);
  line += R"({"message":{"content":[)";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const block& b = blocks[i];
    if (i > 0) line += ',';
    line += R"({"type":)";
    base::appendJSONString(line, b.Type);
    if (!b.Text.empty()) {
      line += R"(,"text":)";
      base::appendJSONString(line, b.Text);
    }
    if (b.Source) {
      line += R"(,"source":{"type":)";
      base::appendJSONString(line, b.Source->Type);
      line += R"(,"media_type":)";
      base::appendJSONString(line, b.Source->MediaType);
      line += R"(,"data":)";
      base::appendJSONString(line, b.Source->Data);
      line += '}';
    }
    line += '}';
  }
  line += R"(],"role":"user"},"type":"user"})";
  line += '\n';
  return line;
}

}  // namespace claude
