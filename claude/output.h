// What a run keeps of claude's output as it arrives, so that its memory does not grow with the
// output: the last bytes of each stream, and standard output's last line that is a result
// event, its lines parsed once and handed on to a LineSink as they come; and the run's result
// made of them. Each run owns its own; used by one thread at a time.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/status.h"
#include "claude/run.h"

namespace claude {

// The longest line read for a result event. At a longer one, lines are no longer read: the
// event kept so far stands.
inline constexpr std::size_t maxLineBytes = std::size_t{64} << 20;
// The most JSON values (objects, arrays, strings, numbers, booleans and nulls, at every depth)
// of a kept event: a result line with more is taken like a line over the length limit. Its
// parsed form costs tens of bytes a value, which a line of tiny values ("[0,0,0,...]") would
// otherwise multiply by twenty.
inline constexpr std::size_t maxEventValues = std::size_t{1} << 20;
// The most bytes a kept event may take once written back in a reply, where "<", ">" and "&"
// take six bytes each and a broken byte three: a result line with more is taken like a line
// over the length limit. So the reply is no larger than the line could be, and a run at the
// bounds costs about three times that (the line, its parsed event, the reply).
inline constexpr std::size_t maxWrittenBytes = std::size_t{64} << 20;
// Of each stream, the first and the last this many bytes are kept: enough for the reply's tail,
// for the short outputs that health reads whole, and for the first line of a long one.
inline constexpr std::size_t keptTailBytes = 64 * 1024;

// The last bytes of a stream, and its first.
class streamTail {
 public:
  // False when there was no memory for them.
  bool add(std::string_view bytes) noexcept;
  std::string take();
  std::string takeStart() { return std::move(start_); }

 private:
  std::string buf_;
  std::string start_;
};

// Standard output's lines, split once as the bytes arrive, for two readers that share one
// parse of each line: the last line that parses as a JSON object whose top-level "type" is the
// string "result" is kept, with white space at both ends removed; and each line that is a JSON
// object goes to the LineSink, when there is one. Lines end at a line feed; the end of the
// output ends the last one.
class resultLines {
 public:
  explicit resultLines(std::size_t maxLine = maxLineBytes, std::size_t maxValues = maxEventValues,
                       std::size_t maxWritten = maxWrittenBytes);
  explicit resultLines(const LineSink* sink);
  ~resultLines();
  resultLines(const resultLines&) = delete;
  resultLines& operator=(const resultLines&) = delete;
  // One read of the output; false when there was no memory for it.
  bool add(std::string_view bytes) noexcept;
  // The end of the output; false when there was no memory to read its last line. `toSink`:
  // whether an unended last line still goes to the sink (not once the run was ended).
  bool finish(bool toSink = true) noexcept;
  // The kept line; empty when there is none.
  std::string take();

 private:
  // A line's first bytes, white space dropped (leading); a line that begins with "{", held
  // (candidate) or let go as no reader wants it any more (dropped); any other (skipping).
  enum class state { leading, candidate, dropped, skipping };
  struct eventReader;
  void piece(std::string_view bytes);
  void endLine();
  // A whole line that begins with "{", white space at both ends removed.
  void read(std::string_view line, bool tooLongForSink);
  bool wanted() const { return !stopped_ || (sink_ && !sinkTooLong_); }

  std::size_t maxLine_, maxValues_, maxWritten_;
  const LineSink* sink_ = nullptr;
  std::unique_ptr<eventReader> reader_;  // the sink's parser, made at its first line
  state state_ = state::leading;
  bool stopped_ = false;       // no more result lines are read
  bool sinkTooLong_ = false;   // the line being read is past the sink's limit
  std::size_t lineBytes_ = 0;  // of the line being read, as received
  std::string line_;           // that line from its first byte that is not white space
  std::string kept_;
};

// Tells `sink`, when it has a `started`, that the program has started. No memory for what it
// does there is not the run's failure.
void tellStarted(const LineSink* sink) noexcept;

// The end of a run, the same on every system: hands what was kept to `r` and gives it the
// status of how the run ended, the first that holds: no memory for the output (outOfMemory),
// the context ended it (`killed`), `failure` when it is not ok (a failed wait, a signal), an
// exit code other than 0, as r.exitCode holds it.
void endRun(runResult& r, streamTail& out, streamTail& err, resultLines& lines, bool noMemory,
            bool killed, const base::ContextPtr& ctx, base::Status failure);

// `line` as a JSON object, its numbers read from their text as the nearest doubles; none when
// it is not one. Throws std::bad_alloc when there is no memory for it.
std::optional<boost::json::object> parseEvent(std::string_view line);

// The kept line of a whole output, for callers that have one.
std::string lastResultLine(std::string_view output, std::size_t maxLine = maxLineBytes,
                           std::size_t maxValues = maxEventValues,
                           std::size_t maxWritten = maxWrittenBytes);

}  // namespace claude
