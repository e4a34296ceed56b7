// The few system calls the test tools need beyond the helper's own OS layer: the fake's
// process id, arguments and binary streams, a grandchild that holds the pipes, and setting
// variables of the test process. Test-only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testsys {

long long processId();
// The program's arguments after its name, as UTF-8.
std::vector<std::string> programArgs(int argc, char** argv);
// Standard streams as untranslated bytes.
void binaryStreams();
// A process that sleeps forever holding the standard streams it inherited; its id, or 0.
long long startGrandchild();
// The same, but out of reach of a kill of the fake's process group: it has a session of its own
// (setsid) and its parent has ended (a second fork), so it is no child of the fake either.
long long startEscapee();
// POSIX: from now on, the numbers of the signals this process gets that would end it (and of
// those its children started later get) are appended to the file at `path`, one a line; on
// SIGTERM it then either spends 100 ms cleaning up and ends by that signal (exitOnTerm), or
// carries on. Windows has no such signals: nothing is done.
void recordSignals(const std::string& path, bool exitOnTerm);
// Sets (or, with none, removes) a variable of this process; children started later get it.
void setEnv(const std::string& name, const std::optional<std::string>& value);
// This is the Windows build: for the few outcomes that differ by system.
bool isWindows();

}  // namespace testsys
