// What the completion benchmarks send and what the helper turns it into: the request body, the
// argument vector and the standard-input line the fake claude gets, so that the floor gives
// the fake exactly what the helper gives it; and the fake's scripts. Pure, apart from the
// script files. Bench-only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct Picture {
  std::string mediaType;
  std::string data;  // base64
};

struct Completion {
  std::string system;
  std::vector<std::string> texts;  // text parts first, then the pictures
  std::vector<Picture> pictures;
  std::string schema;  // compact JSON
  std::string model = "sonnet";
  std::string effort = "low";
};

// The request body, as a page would send it.
std::string requestBody(const Completion& c);
// The line the helper writes to the program's standard input for this request.
std::string stdinLine(const Completion& c);
// The program's arguments for this request, with `promptFile` holding its system text.
std::vector<std::string> programArgs(const Completion& c, const std::string& promptFile);

// `n` pictures whose base64 data add up to about `totalBytes`.
std::vector<Picture> pictures(std::size_t n, std::size_t totalBytes);

// One result event line, as claude prints at the end of a run.
std::string resultLine();

// Scripts in the fake's folder: completions print one result event after reading all of their
// input (or first sleep `sleepBeforeMs`, -1 for ever); the health probes answer as a logged-in
// installation.
void writeScripts(const std::string& fakeDir, int sleepBeforeMs = 0);
// Removes what the fake recorded, so the next run records at the same place.
void clearRecords(const std::string& fakeDir);

}  // namespace bench
