/*
 * Runs the POSIX path, folder and file functions against the real file system and checks their
 * results, permission bits and exact error texts. Tests that create entries do so under a
 * testutil::TempDir of their own, and environment variables are changed through fake::ScopedEnv.
 * The refusal cases form a table: each puts an unsuitable entry at the folder's name, then
 * makePrivateDir has to reject it with the matching reason.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/os.h"
#include "fake_claude.h"
#include "testutil.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own bits, not its target's. A missing entry gives 0,
// which matches no mode expected below.
unsigned modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Paths, JoinAndAbsolute) {
  EXPECT_EQ(joinPath({"/tmp", "a", "b"}), "/tmp/a/b");
  EXPECT_EQ(joinPath({"/tmp/", "/a"}), "/tmp/a");
  EXPECT_EQ(joinPath({"/", "tmp"}), "/tmp");
  // An empty part adds no separator either, so the result stays relative.
  EXPECT_EQ(joinPath({"", ".local", "bin", "claude.exe"}), ".local/bin/claude.exe");
  EXPECT_FALSE(isAbsolute(""));
  EXPECT_FALSE(isAbsolute("a/b"));
  EXPECT_TRUE(isAbsolute("/a"));
  EXPECT_EQ(absolutePath("/x/y"), "/x/y");
  EXPECT_EQ(absolutePath("x/y"), (fs::current_path() / "x/y").string());
}

TEST(Folders, TempAndHome) {
  {
    fake::ScopedEnv t("TMPDIR", "/var/tmp/x//");
    EXPECT_EQ(tempDir(), "/var/tmp/x");
  }
  for (auto v : {std::optional<std::string>(), std::optional<std::string>("")}) {
    fake::ScopedEnv t("TMPDIR", v);
    EXPECT_EQ(tempDir(), "/tmp");
  }
  fake::ScopedEnv h("HOME", std::nullopt);
  EXPECT_EQ(homeDir(), "");
}

TEST(Entries, KindFollowsLinks) {
  testutil::TempDir tmp;
  std::string file = joinPath({tmp.path(), "f"}), dir = joinPath({tmp.path(), "d"});
  std::ofstream(file) << "x";
  fs::create_directory(dir);
  fs::create_symlink(file, joinPath({tmp.path(), "lf"}));
  fs::create_symlink(dir, joinPath({tmp.path(), "ld"}));
  fs::create_symlink(joinPath({tmp.path(), "none"}), joinPath({tmp.path(), "dangling"}));
  EXPECT_EQ(entryKind(file), EntryKind::file);
  EXPECT_EQ(entryKind(dir), EntryKind::folder);
  EXPECT_EQ(entryKind(joinPath({tmp.path(), "lf"})), EntryKind::file);
  EXPECT_EQ(entryKind(joinPath({tmp.path(), "ld"})), EntryKind::folder);
  // stat follows the link and fails on the absent target, so a dangling link looks the same as no
  // entry.
  EXPECT_EQ(entryKind(joinPath({tmp.path(), "dangling"})), EntryKind::none);
  EXPECT_EQ(entryKind(joinPath({tmp.path(), "none"})), EntryKind::none);
}

TEST(PrivateDir, CreatesOwnerOnlyWithParents) {
  testutil::TempDir tmp;
  std::string parent = joinPath({tmp.path(), "a"}), dir = joinPath({parent, "b"});
  Status r = makePrivateDir(dir);
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_NE(r.code, Code::unsafe);
  EXPECT_EQ(modeOf(parent), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  r = makePrivateDir(dir);  // existing and ours: fine
  EXPECT_TRUE(r.ok()) << r.message;
}

// Someone else got to the folder's fixed name first, or left it open to others.
TEST(PrivateDir, RefusesFoldersThatAreNotPrivate) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> setUp;  // false: cannot be set up here
    const char* why;
  };
  const Case cases[] = {
      {"group-writable",
       [](const std::string& p) {
         // The umask cuts the mode given to mkdir (0770 becomes 0750 under 022), so the open bits
         // need a separate chmod.
         return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0770) == 0;
       },
       "writable by group or others"},
      {"world-writable",
       [](const std::string& p) {
         // 0703 leaves the group without access, so only the check on others' write bit can refuse
         // it.
         return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0703) == 0;
       },
       "writable by group or others"},
      {"symbolic link to a private folder",
       [](const std::string& p) {
         // The target is itself a private folder, so the link alone is the reason for the refusal.
         std::string target = p + "-target";
         return ::mkdir(target.c_str(), 0700) == 0 && ::symlink(target.c_str(), p.c_str()) == 0;
       },
       "it is a symbolic link"},
      {"a file", [](const std::string& p) { return static_cast<bool>(std::ofstream(p)); },
       "it is not a folder"},
      {"owned by another user",
       [](const std::string& p) {
         // Only a privileged test run can give a folder away.
         return ::geteuid() == 0 && ::mkdir(p.c_str(), 0700) == 0 &&
                ::chown(p.c_str(), 65534, 65534) == 0;
       },
       "owned by another user"},
  };
  for (const Case& c : cases) {
    // A new parent for each case, since they all use the same folder name.
    testutil::TempDir tmp;
    std::string dir = joinPath({tmp.path(), "lumetra-claude-helper"});
    if (!c.setUp(dir)) {
      std::cout << "not checked here: " << c.name << "\n";
      continue;
    }
    Status r = makePrivateDir(dir);
    EXPECT_EQ(r.code, Code::unsafe) << c.name;
    EXPECT_EQ(r.message, "work folder " + dir + " is not private: " + c.why) << c.name;
  }
}

TEST(PrivateDir, PlainFailureIsNotUnsafe) {
  testutil::TempDir tmp;
  std::string file = joinPath({tmp.path(), "f"});
  std::ofstream(file) << "x";
  // mkdir on the file itself gives EEXIST, which is tolerated for a parent; the next step,
  // "f/sub", then fails with ENOTDIR.
  Status r = makePrivateDir(joinPath({file, "sub"}));
  EXPECT_NE(r.code, Code::unsafe);
  EXPECT_EQ(r.message, "mkdir " + file + "/sub: Not a directory");
}

TEST(NewFile, ExclusiveOwnerOnlyExactContents) {
  testutil::TempDir tmp;
  // The length is explicit because the text holds a NUL: 5 + 1 + 5 characters, the NUL and 0xff
  // make 13.
  const std::string text("line1\nline2\0\xff", 13);
  Result<std::string> a = writeNewFile(tmp.path(), "prompt-", ".txt", text);
  Result<std::string> b = writeNewFile(tmp.path(), "prompt-", ".txt", "");
  ASSERT_TRUE(a.ok()) << a.message();
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_NE(*a, *b);
  std::string name = fs::path(*a).filename().string();
  EXPECT_EQ(fs::path(*a).parent_path(), fs::path(tmp.path()));
  // 7 characters of prefix and 4 of suffix make 11, so a longer name has at least one character
  // between them: "prompt-42.txt" has 13, and substr(7, 2) is "42".
  ASSERT_GT(name.size(), 11u);
  EXPECT_EQ(name.substr(0, 7), "prompt-");
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");
  EXPECT_EQ(name.substr(7, name.size() - 11).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(modeOf(*a), 0600u);
  EXPECT_EQ(fake::readFile(*a), text);
  // Empty contents skip the write loop, yet the file is still created.
  EXPECT_EQ(fs::file_size(*b), 0u);

  removeFile(*a);
  EXPECT_FALSE(fs::exists(*a));
  removeFile(*a);  // already gone: nothing happens
}

TEST(NewFile, MissingFolderIsAnErrorThatNamesIt) {
  testutil::TempDir tmp;
  std::string dir = joinPath({tmp.path(), "gone"});
  Result<std::string> f = writeNewFile(dir, "prompt-", ".txt", "x");
  ASSERT_FALSE(f.ok());
  // rfind from position 0 matches only at the start. The generated part of the name varies, so the
  // text before and after it is checked separately.
  EXPECT_EQ(f.message().rfind("open " + dir + "/prompt-", 0), 0u) << f.message();
  EXPECT_NE(f.message().find(": No such file or directory"), std::string::npos) << f.message();
}

}  // namespace
}  // namespace base
