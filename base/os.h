// The operating system as the rest of the program needs it: folders, environment, PATH
// lookup, files, the user behind a loopback socket, UTF-8 <-> UTF-16. Text is UTF-8
// everywhere; the Windows implementation converts at each call. Stateless; callable from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace base {

// The system's temporary folder (POSIX: TMPDIR or /tmp; Windows: GetTempPathW), without a
// trailing separator.
std::string tempDir();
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

}  // namespace base
