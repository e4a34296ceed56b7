#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "base/os.h"
#include "base/text.h"
#include "base/wide_windows.h"
#include "testutil.h"

namespace base {
namespace {

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(std::string name, const char* value) : name_(std::move(name)), old_(getEnv(name_)) {
    set(value ? std::optional<std::string>(value) : std::nullopt);
  }
  ~EnvVar() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    std::wstring n = wide(name_), val = wide(v.value_or(""));
    SetEnvironmentVariableW(n.c_str(), v ? val.c_str() : nullptr);
  }
  std::string name_;
  std::optional<std::string> old_;
};

void touch(const std::string& path) { std::ofstream(path, std::ios::binary) << "x"; }

TEST(OsWindows, PathShapes) {
  struct Case {
    std::string path;
    bool absolute;
  };
  for (const auto& c :
       {Case{R"(C:\x)", true}, Case{"c:/x", true}, Case{R"(\\srv\share)", true}, Case{"C:", false},
        Case{"C:x", false}, Case{R"(\x)", false}, Case{"x", false}, Case{"", false}}) {
    EXPECT_EQ(isAbsolute(c.path), c.absolute) << c.path;
  }
  EXPECT_EQ(joinPath({"", ".local", "bin", "claude.exe"}), R"(.local\bin\claude.exe)");
  EXPECT_EQ(joinPath({R"(C:\)", R"(\npm)", "claude.cmd"}), R"(C:\npm\claude.cmd)");
  EXPECT_TRUE(isAbsolute(absolutePath("rel")));
  std::string tmp = tempDir();
  EXPECT_TRUE(isAbsolute(tmp));
  EXPECT_NE(tmp.back(), '\\');
  EXPECT_EQ(entryKind(tmp), EntryKind::folder);
}

TEST(OsWindows, EnvironmentTellsUnsetFromEmpty) {
  EnvVar empty("LCH_TEST_EMPTY", ""), text("LCH_TEST_TEXT", "héllo ✓");
  EXPECT_EQ(getEnv("LCH_TEST_EMPTY"), "");
  EXPECT_EQ(getEnv("lch_test_text"), "héllo ✓");
  EXPECT_EQ(getEnv("LCH_TEST_UNSET"), std::nullopt);
  auto env = environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "LCH_TEST_TEXT=héllo ✓"), env.end());
}

TEST(OsWindows, LookPathTriesPathextInOrderInAbsoluteFoldersOnly) {
  testutil::TempDir a, b, cwd;
  // Neither the current folder nor a relative entry counts, though cmd.exe would look there.
  touch(joinPath({cwd.path(), "tool.com"}));
  CreateDirectoryW(wide(joinPath({cwd.path(), "rel"})).c_str(), nullptr);
  touch(joinPath({cwd.path(), "rel", "tool.com"}));
  wchar_t oldCwd[MAX_PATH + 1];
  GetCurrentDirectoryW(MAX_PATH + 1, oldCwd);
  SetCurrentDirectoryW(wide(cwd.path()).c_str());
  struct Restore {
    const wchar_t* dir;
    ~Restore() { SetCurrentDirectoryW(dir); }
  } restore{oldCwd};
  touch(joinPath({a.path(), "tool.cmd"}));
  touch(joinPath({b.path(), "tool.exe"}));
  touch(joinPath({b.path(), "other.txt"}));
  CreateDirectoryW(
      reinterpret_cast<const wchar_t*>(toUTF16(joinPath({a.path(), "dir.exe"})).c_str()), nullptr);
  touch(joinPath({b.path(), "dir.exe"}));
  EnvVar path("PATH", ("rel;.;\"" + a.path() + "\";" + b.path()).c_str());
  struct Case {
    const char* pathext;
    std::string name, want;
  };
  const Case cases[] = {
      {nullptr, "tool", joinPath({a.path(), "tool.cmd"})},  // default list, first folder wins
      {"", "tool", joinPath({a.path(), "tool.cmd"})},
      {".EXE;.CMD", "tool", joinPath({a.path(), "tool.cmd"})},
      {".EXE", "tool", joinPath({b.path(), "tool.exe"})},
      {" .EXE ; .CMD ", "tool", joinPath({a.path(), "tool.cmd"})},  // blanks trimmed
      {" .EXE ", "tool", joinPath({b.path(), "tool.exe"})},
      {".EXE", "tool.exe", joinPath({b.path(), "tool.exe"})},  // listed extension: as is
      {".EXE", "other.txt", ""},                               // unlisted: only with one added
      {".TXT", "other", joinPath({b.path(), "other.txt"})},
      {nullptr, "dir", joinPath({b.path(), "dir.exe"})},  // a folder is no program
      {nullptr, "missing", ""},
  };
  for (const auto& c : cases) {
    EnvVar pathext("PATHEXT", c.pathext);
    EXPECT_EQ(lowerASCII(lookPath(c.name)), lowerASCII(c.want))
        << c.name << " with " << (c.pathext ? c.pathext : "(unset)");
  }
}

// A system message that names its object as "%1" names the object the call was about.
TEST(OsWindows, ErrorMessagesNameTheirObject) {
  const std::string path = "C:\\tools\\claude.exe";
  std::string text = osError("fork/exec", path, ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(text.find("%1"), std::string::npos) << text;
  if (osErrorText(ERROR_BAD_EXE_FORMAT).find("%1") != std::string::npos) {
    EXPECT_NE(text.find(path, path.size()), std::string::npos) << text;
  }
}

// Windowless programs started with no standard handles at all write to both outputs and
// still end normally: the writes are dropped, nothing fails. The helper itself writes its
// version line to standard output and its usage to standard error.
TEST(OsWindows, WindowlessProgramWithoutStreamsEndsNormally) {
  struct Case {
    std::string program, args;
    DWORD exit;
  };
  const Case cases[] = {
      {SPAWN_CHILD, "print", 0}, {HELPER_BIN, "--version", 0}, {HELPER_BIN, "--nope", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args);
    std::wstring app = wide(absolutePath(c.program));
    std::wstring cmd = L"\"" + app + L"\" " + wide(c.args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;  // all three left null
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, c.exit);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

TEST(OsWindows, FilesAndFolders) {
  testutil::TempDir dir;
  std::string deep = joinPath({dir.path(), "a", "b", "c"});
  EXPECT_TRUE(makePrivateDir(deep).ok());
  EXPECT_TRUE(makePrivateDir(deep + "\\").ok());  // existing: fine
  EXPECT_EQ(entryKind(deep), EntryKind::folder);
  std::string file = joinPath({dir.path(), "f"});
  touch(file);
  auto bad = makePrivateDir(joinPath({file, "sub"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.message.find(file), std::string::npos) << bad.message;

  std::string contents(3 << 20, 'z');
  auto t1 = writeNewFile(deep, "prompt-", ".txt", contents);
  auto t2 = writeNewFile(deep, "prompt-", ".txt", "");
  ASSERT_TRUE(t1.ok()) << t1.message();
  ASSERT_TRUE(t2.ok()) << t2.message();
  EXPECT_NE(*t1, *t2);
  std::ifstream in(*t1, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), {});
  in.close();
  EXPECT_TRUE(back == contents);
  removeFile(*t1);
  EXPECT_EQ(entryKind(*t1), EntryKind::none);
  EXPECT_FALSE(writeNewFile(joinPath({dir.path(), "missing"}), "p-", ".txt", "x").ok());
}

// The SIDs the entries of a descriptor grant to, as text; empty when it cannot be read.
struct Grants {
  std::vector<std::string> sids;  // one per entry, sorted
  bool allAllowFull = true;       // every entry allows full control
};

Grants grantsOf(const std::string& path) {
  Grants g;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = wide(path);
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return g;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      g.sids.push_back("(not an allow entry)");
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    g.allAllowFull = g.allAllowFull && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(&allowed->SidStart, &text);
    g.sids.push_back(text ? std::string(text, text + wcslen(text)) : "?");
    if (text) LocalFree(text);
  }
  LocalFree(sd);
  std::sort(g.sids.begin(), g.sids.end());
  return g;
}

std::string userSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buf[256];
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  std::string sid(text, text + wcslen(text));
  LocalFree(text);
  return sid;
}

// A junction at `link` to `target`, as mklink /J makes it.
bool makeJunctionPoint(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(wide(link).c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring sub = L"\\??\\" + wide(target), print = wide(target);
  std::vector<unsigned char> buf(8 + 8 + (sub.size() + print.size() + 2) * 2);
  auto put16 = [&](std::size_t at, std::size_t v) {
    buf[at] = static_cast<unsigned char>(v & 0xFF);
    buf[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, sub.size() * 2);
  put16(12, (sub.size() + 1) * 2);
  put16(14, print.size() * 2);
  std::memcpy(buf.data() + 16, sub.c_str(), (sub.size() + 1) * 2);
  std::memcpy(buf.data() + 16 + (sub.size() + 1) * 2, print.c_str(), (print.size() + 1) * 2);
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                            nullptr, 0, &n, nullptr);
  CloseHandle(h);
  return ok;
}

// Under Wine: the Unix path of a Windows one; empty elsewhere.
std::string unixPath(const std::string& p) {
  using toUnix = char* (*)(const wchar_t*);
  auto unixName = reinterpret_cast<toUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return "";
  char* u = unixName(wide(p).c_str());
  std::string out = u ? u : "";
  if (u) HeapFree(GetProcessHeap(), 0, u);
  return out;
}

// Under Wine, which starts Unix programs too: starts /bin/<program> with `args`. Wine neither
// waits for such a program nor reports its exit: callers wait for what it does.
bool runUnix(const std::string& program, const std::string& args) {
  std::wstring app = wide("Z:\\bin\\" + program), cmd = wide(program + " " + args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return false;
  }
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return true;
}

// Waits up to ten seconds for `done` to hold.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    Sleep(10);
  }
  return false;
}

// A junction where the system makes them; under Wine, which does not, a Unix symbolic link,
// which Wine shows as a reparse point.
bool plantLink(const std::string& link, const std::string& target) {
  if (makeJunctionPoint(link, target)) return true;
  RemoveDirectoryW(wide(link).c_str());
  if (unixPath(link).empty()) return false;
  if (!runUnix("ln", "-s " + unixPath(target) + " " + unixPath(link))) return false;
  return eventually([&] {
    DWORD attrs = GetFileAttributesW(wide(link).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  });
}

std::string ownerText(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "";
  }
  wchar_t* text = nullptr;
  std::string out;
  if (ConvertSidToStringSidW(owner, &text)) {
    out.assign(text, text + wcslen(text));
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Gives `path` to SYSTEM, which takes the restore privilege; true when its owner changed.
bool givenAway(const std::string& path) {
  PSID system = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-18", &system)) return false;
  std::wstring w = wide(path);
  DWORD code = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, system,
                                     nullptr, nullptr, nullptr);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool changed = code == ERROR_SUCCESS &&
                 GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                       &owner, nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS &&
                 EqualSid(owner, system);
  if (sd) LocalFree(sd);
  LocalFree(system);
  return changed;
}

// TEMP may be a folder every user can read (C:\Temp): the work folder and the prompt files in
// it must grant the user and SYSTEM alone, whatever the temporary folder passes on.
TEST(OsWindows, PrivateFolderGrantsOnlyTheUserAndSystem) {
  testutil::TempDir dir;
  std::vector<std::string> ownerOnly = {userSid(), "S-1-5-18"};
  std::sort(ownerOnly.begin(), ownerOnly.end());
  std::string work = joinPath({dir.path(), "shared", "work"});
  ASSERT_TRUE(makePrivateDir(work).ok());
  for (const auto& folder : {joinPath({dir.path(), "shared"}), work}) {
    Grants g = grantsOf(folder);
    EXPECT_EQ(g.sids, ownerOnly) << folder;
    EXPECT_TRUE(g.allAllowFull) << folder;
  }
  auto prompt = writeNewFile(work, "prompt-", ".txt", "secret");
  ASSERT_TRUE(prompt.ok()) << prompt.message();
  EXPECT_EQ(grantsOf(*prompt).sids, ownerOnly);
}

TEST(OsWindows, PlantedWorkFolderIsRefused) {
  testutil::TempDir dir;
  std::string target = joinPath({dir.path(), "elsewhere"});
  ASSERT_TRUE(CreateDirectoryW(wide(target).c_str(), nullptr));
  std::string junction = joinPath({dir.path(), "junction"});
  // Removed before the folder is: removing a folder tree that holds a link Wine shows as a
  // reparse point never ends.
  struct Unplant {
    std::string link;
    ~Unplant() {
      std::wstring w = wide(link);
      if (!RemoveDirectoryW(w.c_str()) && !DeleteFileW(w.c_str()) &&
          runUnix("rm", unixPath(link))) {
        eventually([&] { return GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES; });
      }
    }
  } unplant{junction};
  ASSERT_TRUE(plantLink(junction, target));
  std::string file = joinPath({dir.path(), "file"});
  touch(file);
  struct Case {
    std::string path, why;
  };
  for (const auto& c :
       {Case{junction, "it is a junction or symbolic link"}, Case{file, "it is not a folder"}}) {
    Status r = makePrivateDir(c.path);
    EXPECT_EQ(r.code, Code::unsafe) << c.path;
    EXPECT_EQ(r.message, "work folder " + c.path + " is not private: " + c.why);
  }

  // Another user's folder: SYSTEM's where the test may give a folder away; under Wine, which
  // keeps no owner of its own, one whose Unix owner is another user.
  std::string foreign = joinPath({dir.path(), "foreign"});
  ASSERT_TRUE(CreateDirectoryW(wide(foreign).c_str(), nullptr));
  if (!givenAway(foreign) && !(runUnix("chown", "nobody " + unixPath(foreign)) &&
                               eventually([&] { return ownerText(foreign) != userSid(); }))) {
    GTEST_SKIP() << "no way to give a folder to another user here";
  }
  Status r = makePrivateDir(foreign);
  EXPECT_EQ(r.code, Code::unsafe);
  EXPECT_EQ(r.message, "work folder " + foreign + " is not private: owned by another user");
}

}  // namespace
}  // namespace base
