#include "base/os.h"

#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <winsock2.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <thread>

#include "base/tcp_table.h"
#include "base/text.h"
#include "base/wide_windows.h"

namespace base {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// Length of the root of `p`: "C:\" 3, "C:" 2, "\\server\share\" up to the share, "\" 1.
size_t rootLength(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && isSep(p[2]) ? 3 : 2;
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && !isSep(p[i])) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  return !p.empty() && isSep(p[0]) ? 1 : 0;
}

// PATH entries; a quoted entry may hold ";" and loses its quotes, as cmd.exe reads it.
std::vector<std::string> splitPathList(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<std::string> pathExtensions() {
  auto pathext = getEnv("PATHEXT");
  std::string list = pathext && !pathext->empty() ? *pathext : ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> exts;
  for (auto& entry : splitPathList(list)) {
    // Blanks around an entry are dropped, as Windows' own lookup drops them.
    std::string e(trimSpace(entry));
    if (e.empty()) continue;
    if (e[0] != '.') e = "." + e;
    exts.push_back(lowerASCII(e));
  }
  return exts;
}

// The name with the extensions cmd.exe tries, in its order.
std::vector<std::string> candidates(const std::string& name) {
  auto exts = pathExtensions();
  std::vector<std::string> out;
  auto dot = name.find_last_of(".\\/:");
  if (dot != std::string::npos && name[dot] == '.') {
    std::string ext = lowerASCII(name.substr(dot));
    for (const auto& e : exts)
      if (e == ext) out.push_back(name);
  }
  for (const auto& e : exts) out.push_back(name + e);
  return out;
}

}  // namespace

std::string tempDir() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.assign(n, L'\0');
    n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n == 0 || n > buf.size()) return "";
  std::string dir = narrow({buf.data(), n});
  while (dir.size() > rootLength(dir) && isSep(dir.back())) dir.pop_back();
  return dir;
}

std::optional<std::string> runtimeDir() { return std::nullopt; }

std::string userNameSuffix() { return ""; }

std::string homeDir() { return getEnv("USERPROFILE").value_or(""); }

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = wide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return narrow({buf.data(), n});
    buf.assign(n, L'\0');  // n counts the NUL when the buffer was too small
  }
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    size_t n = wcslen(p);
    out.push_back(narrow({p, n}));
    p += n + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find_first_of("\\/:") != std::string::npos) {
    if (!isAbsolute(name)) return "";
    for (const auto& c : candidates(name))
      if (entryKind(c) == EntryKind::file) return c;
    return "";
  }
  auto path = getEnv("PATH");
  if (!path) return "";
  for (const auto& dir : splitPathList(*path)) {
    // The current folder and relative entries never count: a program dropped into whatever
    // folder the helper runs in must not be taken for claude.
    if (dir.empty() || !isAbsolute(dir)) continue;
    for (const auto& c : candidates(name)) {
      std::string p = joinPath({dir, c});
      if (entryKind(p) == EntryKind::file) return p;
    }
  }
  return "";
}

std::string joinPath(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) {
      while (!part.empty() && isSep(part.front())) part.remove_prefix(1);
      if (!isSep(out.back())) out += '\\';
    }
    out += part;
  }
  return out;
}

bool isAbsolute(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && isSep(path[2])) {
    char d = path[0];
    return (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  }
  return path.size() >= 2 && isSep(path[0]) && isSep(path[1]);
}

std::string absolutePath(const std::string& path) {
  if (isAbsolute(path)) return path;
  std::wstring wpath = wide(path);
  DWORD n = GetFullPathNameW(wpath.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring buf(n, L'\0');
  n = GetFullPathNameW(wpath.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return path;
  return narrow({buf.data(), n});
}

EntryKind entryKind(const std::string& path) {
  if (path.empty()) return EntryKind::none;
  std::wstring wpath = wide(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return EntryKind::none;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link: the attributes above are the link's own; opening it follows it to the target.
    HANDLE h = CreateFileW(wpath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return EntryKind::none;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return EntryKind::none;
    attrs = info.dwFileAttributes;
  }
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::folder : EntryKind::file;
}

namespace {

// Who may own a folder of ours: the user, or the token's default owner (an elevated
// administrator's new files belong to the Administrators group). Read once: a process's token
// user never changes.
struct Identity {
  std::vector<unsigned char> user, owner;
  std::string userSddl;  // the user's SID as text, empty when the token could not be read
};

std::vector<unsigned char> copySid(PSID sid) {
  std::vector<unsigned char> out(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) out.clear();
  return out;
}

std::vector<unsigned char> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD n = 0;
  GetTokenInformation(token, what, nullptr, 0, &n);
  std::vector<unsigned char> buf(n);
  if (n == 0 || !GetTokenInformation(token, what, buf.data(), n, &n)) buf.clear();
  return buf;
}

const Identity& identity() {
  static const Identity id = [] {
    Identity i;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return i;
    auto user = tokenInfo(token, TokenUser);
    auto owner = tokenInfo(token, TokenOwner);
    CloseHandle(token);
    if (user.empty()) return i;
    i.user = copySid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    if (!owner.empty()) i.owner = copySid(reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner);
    wchar_t* text = nullptr;
    if (!i.user.empty() && ConvertSidToStringSidW(i.user.data(), &text)) {
      i.userSddl = narrow(text);
      LocalFree(text);
    }
    return i;
  }();
  return id;
}

// Creation attributes whose descriptor gives full control to the user and SYSTEM only, passed
// on to every file and folder made inside, and protected: nothing is inherited from the
// temporary folder, which may be shared (TEMP=C:\Temp). get() is null when they could not be
// made, and error() says why.
class ownerOnlyAttributes {
 public:
  ownerOnlyAttributes() {
    const Identity& id = identity();
    if (id.userSddl.empty()) {
      error_ = ERROR_NO_TOKEN;
      return;
    }
    std::wstring sddl = wide("D:P(A;OICI;FA;;;" + id.userSddl + ")(A;OICI;FA;;;SY)");
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &sa_.lpSecurityDescriptor, nullptr)) {
      error_ = GetLastError();
      sa_.lpSecurityDescriptor = nullptr;
    }
  }
  ~ownerOnlyAttributes() {
    if (sa_.lpSecurityDescriptor != nullptr) LocalFree(sa_.lpSecurityDescriptor);
  }
  ownerOnlyAttributes(const ownerOnlyAttributes&) = delete;
  ownerOnlyAttributes& operator=(const ownerOnlyAttributes&) = delete;

  SECURITY_ATTRIBUTES* get() { return sa_.lpSecurityDescriptor != nullptr ? &sa_ : nullptr; }
  DWORD error() const { return error_; }

 private:
  SECURITY_ATTRIBUTES sa_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  DWORD error_ = 0;
};

bool ours(PSID owner) {
  const Identity& id = identity();
  return owner != nullptr &&
         ((!id.user.empty() && EqualSid(owner, const_cast<unsigned char*>(id.user.data()))) ||
          (!id.owner.empty() && EqualSid(owner, const_cast<unsigned char*>(id.owner.data()))));
}

Status unsafeDir(const std::string& path, const char* why) {
  return Status::Error(Code::unsafe, "work folder " + path + " is not private: " + why);
}

Status failed(std::string_view op, const std::string& what, unsigned long code) {
  return Status::Error(Code::failed, osError(op, what, code));
}

// An existing folder: refused when it is a link or another user's.
Status checkExisting(const std::string& path) {
  std::wstring wpath = wide(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return failed("stat", path, GetLastError());
  // Junctions and symbolic links alike: either would send the prompt files somewhere else.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT)
    return unsafeDir(path, "it is a junction or symbolic link");
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return unsafeDir(path, "it is not a folder");
  HANDLE h = CreateFileW(
      wpath.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed("open", path, GetLastError());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  DWORD code = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                               nullptr, nullptr, &current);
  bool mine = code == ERROR_SUCCESS && ours(owner);
  if (current != nullptr) LocalFree(current);
  CloseHandle(h);
  if (code != ERROR_SUCCESS) return failed("read the owner of", path, code);
  if (!mine) return unsafeDir(path, "owned by another user");
  return Status::Ok();
}

}  // namespace

// Every folder it creates gets the owner-only descriptor; the last one, when it was there
// already, is checked as a stranger may have made it first in a shared temporary folder.
Status makePrivateDir(const std::string& path) {
  ownerOnlyAttributes sa;
  if (sa.get() == nullptr) return failed("mkdir", path, sa.error());
  DWORD code = 0;
  std::string p = path;
  size_t root = rootLength(p);
  while (p.size() > root && isSep(p.back())) p.pop_back();
  bool created = false;
  for (size_t end = root; end <= p.size(); ++end) {
    if (end < p.size() && !isSep(p[end])) continue;
    if (end == root || isSep(p[end - 1])) continue;
    std::string sub = p.substr(0, end);
    created = false;
    if (end < p.size() && entryKind(sub) == EntryKind::folder) continue;
    if (CreateDirectoryW(wide(sub).c_str(), sa.get())) {
      created = true;
      continue;
    }
    code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && end == p.size()) break;
    if (code == ERROR_ALREADY_EXISTS && entryKind(sub) == EntryKind::folder) continue;
    return failed("mkdir", sub, code);
  }
  if (created) return Status::Ok();
  return checkExisting(p);
}

namespace {

// A file just created and filled, and the handle that wrote it, still open.
struct FilledFile {
  std::string path;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// Creates a new file in `dir` named newFileName(prefix, suffix), exclusively, owner-only by
// its own descriptor (not only by what the folder passes on), and writes `contents` to it;
// `share` is what others may do with it while the handle is open. On a failure the file is
// closed and removed.
Result<FilledFile> createFilled(const std::string& dir, std::string_view prefix,
                                std::string_view suffix, std::string_view contents, DWORD share) {
  ownerOnlyAttributes sa;
  if (sa.get() == nullptr) return failed("open", dir, sa.error());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = joinPath({dir, newFileName(prefix, suffix)});
    std::wstring wpath = wide(path);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, share, sa.get(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return failed("open", path, code);
    }
    while (!contents.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), 1 << 20));
      DWORD written = 0;
      if (!WriteFile(h, contents.data(), chunk, &written, nullptr) || written == 0) {
        std::string error = osError("write", path, GetLastError());
        CloseHandle(h);
        DeleteFileW(wpath.c_str());
        return Status::Error(Code::failed, std::move(error));
      }
      contents.remove_prefix(written);
    }
    return FilledFile{std::move(path), h};
  }
  return Status::Error(Code::failed,
                       "open " + joinPath({dir, std::string(prefix) + "*" + std::string(suffix)}) +
                           ": no unused name found");
}

}  // namespace

Result<std::string> writeNewFile(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix, std::string_view contents) {
  Result<FilledFile> f = createFilled(dir, prefix, suffix, contents, 0);
  if (!f.ok()) return f.status();
  if (!CloseHandle(f->handle)) {
    std::string error = osError("close", f->path, GetLastError());
    DeleteFileW(wide(f->path).c_str());
    return Status::Error(Code::failed, std::move(error));
  }
  return std::move(f->path);
}

void removeFile(const std::string& path) { DeleteFileW(wide(path).c_str()); }

void HeldFile::release() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  DeleteFileW(wide(path_).c_str());
}

Result<HeldFile> writeHeldFile(const std::string& dir, std::string_view prefix,
                               std::string_view suffix, std::string_view contents) {
  // Held from its creation by handles that refuse deleting to everyone else: first the one
  // that writes it, then, taken before that one goes, one that only reads, so that a reader
  // that allows no writer (claude reads the file by name) can open it too.
  Result<FilledFile> f =
      createFilled(dir, prefix, suffix, contents, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!f.ok()) return f.status();
  std::wstring wpath = wide(f->path);
  HANDLE r = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD code = GetLastError();
  CloseHandle(f->handle);
  if (r == INVALID_HANDLE_VALUE) {
    DeleteFileW(wpath.c_str());
    return failed("open", f->path, code);
  }
  return HeldFile(std::move(f->path), reinterpret_cast<std::intptr_t>(r));
}

bool removeUnusedFile(const std::string& path) {
  std::wstring wpath = wide(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return false;
  }
  // Refused with a sharing violation while a HeldFile, or any program that did not allow
  // deleting, has the file open.
  return DeleteFileW(wpath.c_str()) != 0;
}

namespace {

// The system's IPv4 TCP table with the owning process of each row, of listeners or of
// connections; empty when it cannot be read. The listeners alone are a short table, quick to
// make (under Wine the whole table takes seconds).
std::vector<TCPRow> tcpTable(TCP_TABLE_CLASS which) {
  std::vector<TCPRow> rows;
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD code = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && code == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size + 4096);
    size = static_cast<DWORD>(buf.size());
    code = GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, which, 0);
  }
  if (code != NO_ERROR) return rows;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = table->table[i];
    TCPRow row;
    row.local = {ntohl(r.dwLocalAddr), ntohs(static_cast<u_short>(r.dwLocalPort))};
    row.remote = {ntohl(r.dwRemoteAddr), ntohs(static_cast<u_short>(r.dwRemotePort))};
    row.listening = r.dwState == MIB_TCP_STATE_LISTEN;
    row.process = r.dwOwningPid;
    rows.push_back(row);
  }
  return rows;
}

// A process another user runs cannot be opened, nor can its token be read: that alone says it
// is not ours (the user's own processes, elevated ones included, allow this much).
SocketOwner processUser(std::uint32_t process) {
  if (process == GetCurrentProcessId()) return SocketOwner::ownUser;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (h == nullptr) {
    return GetLastError() == ERROR_ACCESS_DENIED ? SocketOwner::otherUser : SocketOwner::unknown;
  }
  HANDLE token = nullptr;
  BOOL opened = OpenProcessToken(h, TOKEN_QUERY, &token);
  DWORD code = opened ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  if (!opened) return code == ERROR_ACCESS_DENIED ? SocketOwner::otherUser : SocketOwner::unknown;
  auto user = tokenInfo(token, TokenUser);
  CloseHandle(token);
  const Identity& id = identity();
  if (user.empty() || id.user.empty()) return SocketOwner::unknown;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  return EqualSid(sid, const_cast<unsigned char*>(id.user.data())) ? SocketOwner::ownUser
                                                                   : SocketOwner::otherUser;
}

}  // namespace

SocketOwner peerOwner(Endpoint local, Endpoint remote) {
  return peerOwnerIn(tcpTable(TCP_TABLE_OWNER_PID_CONNECTIONS), local, remote, processUser);
}

SocketOwner listenerOwner(Endpoint at) {
  return listenerOwnerIn(tcpTable(TCP_TABLE_OWNER_PID_LISTENER), at, processUser);
}

std::vector<std::string> commandArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    // Out of memory only; the narrow arguments are better than none.
    if (argc <= 0) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) {
    out.push_back(narrow(wide[i]));
  }
  LocalFree(wide);
  return out;
}

void prepareStdStreams() {
  struct Stream {
    DWORD id;
    int fd;
    int mode;
  };
  const Stream streams[] = {{STD_INPUT_HANDLE, 0, _O_RDONLY},
                            {STD_OUTPUT_HANDLE, 1, _O_WRONLY},
                            {STD_ERROR_HANDLE, 2, _O_WRONLY}};
  for (const auto& s : streams) {
    HANDLE h = GetStdHandle(s.id);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;  // writes fail, quietly
    // The C runtime binds the inherited handles itself for console programs; for a GUI
    // program it may leave a descriptor unbound. Bind it to a copy of the handle so the
    // process's own standard handle stays open whatever the runtime does with it.
    if (_get_osfhandle(s.fd) != reinterpret_cast<intptr_t>(h)) {
      HANDLE dup = nullptr;
      if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), s.mode | _O_BINARY);
        if (fd < 0) {
          CloseHandle(dup);
        } else if (fd != s.fd) {
          _dup2(fd, s.fd);
          _close(fd);
        }
      }
    }
    _setmode(s.fd, _O_BINARY);
    clearerr(s.fd == 0 ? stdin : s.fd == 1 ? stdout : stderr);
  }
}

void holdStopSignals() {}

bool onStopSignal(const std::string& name, std::function<void()> stop) {
  // Auto-reset: a request is taken by the one wait below, so a later copy that opens the same
  // event while this one still ends does not find it set. The default security of the user's
  // token lets only this user (and the system) open it; "Local\" keeps it to this session.
  std::wstring full = L"Local\\" + wide(name);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, full.c_str());
  if (event == nullptr) return false;
  std::thread([event, stop = std::move(stop)] {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) stop();
    // The handle stays open until the process ends: a second request finds the event and
    // sets it to no effect, instead of making a new one.
  }).detach();
  return true;
}

std::string osErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = narrow({buf, n});
  }
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// On Windows SO_REUSEADDR would let a second copy bind the port we listen on, so it stays off;
// SO_EXCLUSIVEADDRUSE makes that second bind fail with WSAEADDRINUSE instead.
int setListenOptions(std::uintptr_t socket) {
  BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
    return ::WSAGetLastError();
  }
  return 0;
}

// The Windows heap gives large blocks back to the system on its own.
void returnLargeBlocks() {}

// Threads share the process heap there already.
void limitThreadHeaps() {}

// Large pages need a privilege that a user's programs do not have by default.
void reserveLarge(std::string& s, std::size_t size) { s.reserve(size); }

}  // namespace base
