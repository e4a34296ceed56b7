#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/os.h"
#include "testutil.h"

namespace base {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::wstring wide(const std::string& s) {
  std::u16string u = toUTF16(s);
  return std::wstring(u.begin(), u.end());
}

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
      {".EXE", "tool.exe", joinPath({b.path(), "tool.exe"})},  // listed extension: as is
      {".EXE", "other.txt", ""},                               // unlisted: only with one added
      {".TXT", "other", joinPath({b.path(), "other.txt"})},
      {nullptr, "dir", joinPath({b.path(), "dir.exe"})},  // a folder is no program
      {nullptr, "missing", ""},
  };
  for (const auto& c : cases) {
    EnvVar pathext("PATHEXT", c.pathext);
    EXPECT_EQ(lower(lookPath(c.name)), lower(c.want))
        << c.name << " with " << (c.pathext ? c.pathext : "(unset)");
  }
}

TEST(OsWindows, FilesAndFolders) {
  testutil::TempDir dir;
  std::string deep = joinPath({dir.path(), "a", "b", "c"});
  EXPECT_EQ(makePrivateDir(deep).error, std::nullopt);
  EXPECT_EQ(makePrivateDir(deep + "\\").error, std::nullopt);  // existing: fine
  EXPECT_EQ(entryKind(deep), EntryKind::folder);
  std::string file = joinPath({dir.path(), "f"});
  touch(file);
  auto bad = makePrivateDir(joinPath({file, "sub"}));
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->find(file), std::string::npos) << *bad.error;

  std::string contents(3 << 20, 'z');
  auto t1 = writeNewFile(deep, "prompt-", ".txt", contents);
  auto t2 = writeNewFile(deep, "prompt-", ".txt", "");
  ASSERT_EQ(t1.error, std::nullopt);
  ASSERT_EQ(t2.error, std::nullopt);
  EXPECT_NE(t1.path, t2.path);
  std::ifstream in(t1.path, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), {});
  in.close();
  EXPECT_TRUE(back == contents);
  removeFile(t1.path);
  EXPECT_EQ(entryKind(t1.path), EntryKind::none);
  EXPECT_TRUE(writeNewFile(joinPath({dir.path(), "missing"}), "p-", ".txt", "x").error);
}

}  // namespace
}  // namespace base
