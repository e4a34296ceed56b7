// The operating system as the rest of the program needs it, one implementation per platform
// (os_posix.cpp with os_linux.cpp, os_windows.cpp; os.cpp is portable): folders, environment,
// PATH lookup, files, the user behind a loopback socket, UTF-8 <-> UTF-16; the program's
// arguments, standard streams, stop signals and heap; system errors as text; the listening
// socket's options. Text is UTF-8 everywhere; the Windows implementation converts at each
// call. Callable from any thread, but for the start-up calls that main makes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace base {

// The system's temporary folder (POSIX: TMPDIR or /tmp; Windows: GetTempPathW), without a
// trailing separator.
std::string tempDir();
// The user's own folder for a program's runtime files, when the system names one that is
// safe to use (POSIX: $XDG_RUNTIME_DIR when it is absolute, a folder, the user's, and writable
// by no one else: the variable is only a promise); none on Windows.
std::optional<std::string> runtimeDir();
// What makes a name in the temporary folder this user's own: POSIX "-<uid>" (the folder is
// shared by every user, so no other user can take the name first); empty on Windows, where the
// temporary folder is the user's own.
std::string userNameSuffix();
// The user's home folder (POSIX: HOME; Windows: USERPROFILE), empty when unknown.
std::string homeDir();
// An environment variable, none when unset.
std::optional<std::string> getEnv(const std::string& name);
// The whole environment as "NAME=value" entries, in the system's order.
std::vector<std::string> environment();
// Finds a command in PATH the way the system's command interpreter does (POSIX: an
// executable regular file; Windows: with the PATHEXT extensions). Only absolute PATH entries
// count. Empty when not found.
std::string lookPath(const std::string& name);

// Joins path elements with the system's separator. An empty first element gives a relative
// path.
std::string joinPath(const std::vector<std::string_view>& parts);
bool isAbsolute(std::string_view path);
// `path` made absolute against the current folder (unchanged when it is absolute already).
std::string absolutePath(const std::string& path);

enum class EntryKind { none, file, folder };
// The kind of the entry at `path`, following links; none when it cannot be read.
EntryKind entryKind(const std::string& path);

// Creates `path` and its missing parents with owner-only permission (0700). On POSIX an
// existing folder that is a symbolic link, is owned by another user, or is writable by group
// or others is refused with Code::unsafe and a message that names it; any other failure is
// Code::failed.
// On Windows the folders it creates grant the user and SYSTEM alone, and an existing folder
// that is a junction or symbolic link, or is another user's, is refused the same way.
Status makePrivateDir(const std::string& path);

// Creates a new file in `dir` named newFileName(prefix, suffix), exclusively (never an
// existing one), owner-only (0600), holding exactly `contents`, and gives its path. On a write
// failure the file is removed.
Result<std::string> writeNewFile(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix, std::string_view contents);
// prefix + random decimal digits + suffix. Exclusive creation, not the name, keeps two files
// apart, so the digits need only be unlikely to repeat.
std::string newFileName(std::string_view prefix, std::string_view suffix);
// Removes a file; errors are ignored.
void removeFile(const std::string& path);

// A new file as writeNewFile makes it, kept open for as long as the value lives, so that
// removeUnusedFile in any process leaves it alone (POSIX: an flock; Windows: a handle that
// refuses delete sharing). Destroying it removes the file. Move-only.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  const std::string& path() const { return path_; }

 private:
  void release();
  std::string path_;
  std::intptr_t handle_ = -1;
};
Result<HeldFile> writeHeldFile(const std::string& dir, std::string_view prefix,
                               std::string_view suffix, std::string_view contents);
// Removes the regular file at `path` unless a HeldFile holds it or it is a link, a folder or
// open in another process in a way that refuses it; true when it was removed.
bool removeUnusedFile(const std::string& path);

// An IPv4 TCP endpoint, the address in host byte order.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};
// Whose the socket is: this process's user's, another user's, or unknown (gone, closed by its
// program, or the system names no owner).
enum class SocketOwner { ownUser, otherUser, unknown };
// The owner of the socket at the far end of a loopback connection whose own end is `local`
// and whose peer is `remote` (Linux: sock_diag; Windows: the TCP table's process, then its
// token's user).
SocketOwner peerOwner(Endpoint local, Endpoint remote);
// The owner of the socket that listens at `at` (or on every address at its port).
SocketOwner listenerOwner(Endpoint at);

// UTF-8 <-> UTF-16 (invalid sequences become U+FFFD).
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

// ---- The program: its arguments, standard streams, stop signals and heap, for main.

// The program's arguments after its name, as UTF-8. On Windows they come from the wide
// command line: main's argv is in the ANSI code page and loses every letter outside it.
std::vector<std::string> commandArgs(int argc, char** argv);

// Standard streams of a program that may have no console (the windowless Windows build):
// writes reach redirected streams and are silently dropped when there are none. Called
// once, first thing in main, before any other thread starts.

// Binds standard input, output and error to the process's standard handles where they exist,
// writing bytes unchanged (no "\r\n" translation). On POSIX, a stream whose reader went away
// (SIGPIPE) is a failed write rather than the program's end.
void prepareStdStreams();

// Ending the helper from outside: on POSIX, SIGTERM and SIGINT; on Windows, which has no such
// signals for a windowless program, a named event in the user's session that another program
// of the same user sets. Either calls a function of the program once, on a thread of its own,
// instead of ending the process on the spot.

// Holds the signals back from the calling thread and every thread it starts later: call it
// first, before any thread, so that none of them takes a signal meant for `onStopSignal`.
void holdStopSignals();

// Starts the thread that waits for the first stop request and then calls `stop`. Later ones
// do nothing: the program is ending already. `name` names the Windows event,
// "Local\<name>" (the session's own namespace, open to this user alone); POSIX needs none.
// False when the request cannot be waited for (the event could not be made).
bool onStopSignal(const std::string& name, std::function<void()> stop);

// How the process's heap gives memory back: set once at start-up, by main, before any
// other thread runs. Large requests pass through several threads, and memory that a
// thread's heap keeps after a request would stay resident for the life of the service.

// Blocks from 128 KiB up are mapped on their own and return to the system when freed.
void returnLargeBlocks();

// All threads share at most two heaps. Every request runs on a thread of its own, and a heap
// per thread keeps what its requests freed: after a burst of requests, megabytes each.
void limitThreadHeaps();

// Reserves room for `size` bytes in `s`, to be filled soon. A large buffer is fresh memory,
// and filling it one small page at a time costs a fault per 4 KiB: for a request of tens of
// MiB that was most of its time. Its pages are mapped at once instead, large ones where the
// system offers them.
void reserveLarge(std::string& s, std::size_t size);

// ---- System errors: the one place where a system error code becomes text (errno on
// POSIX, GetLastError or WSAGetLastError on Windows).

// The system's message for `code` without its line break, or "error N" when the system has
// none (Wine lacks many).
std::string osErrorText(unsigned long code);

// "<op> <what>: <the system's message>", the shape of every failed system call's error. A
// Windows message that names its object as "%1" ("Bad EXE format for %1.") names `what`.
inline std::string osError(std::string_view op, std::string_view what, unsigned long code) {
  std::string s(op);
  s += ' ';
  s += what;
  s += ": ";
  std::string text = osErrorText(code);
  for (std::size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at)) {
    text.replace(at, 2, what);
    at += what.size();
  }
  s += text;
  return s;
}

// ---- The listener's socket.

// Options for the listening socket `socket` (its native handle), set between open and
// bind: POSIX reuses an address left in TIME_WAIT; Windows must forbid a second bind of
// the same port. The system's error code, 0 when set.
int setListenOptions(std::uintptr_t socket);

}  // namespace base
