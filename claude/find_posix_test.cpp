#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/os.h"
#include "claude/find.h"
#include "fake_claude.h"
#include "testutil.h"

namespace claude {
namespace {

namespace fs = std::filesystem;

enum class Kind { exec, plain, folder, danglingLink, linkToExec };

struct Entry {
  const char* path;  // under the test's root
  Kind kind;
};

struct Case {
  const char* name;
  std::vector<Entry> entries;
  std::string path;  // PATH; "@" stands for the root
  std::optional<std::string> home;
  std::optional<std::string> appdata;
  std::string option;
  std::string want;
};

std::string expand(std::string s, const std::string& root) {
  for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, root);
  return s;
}

void make(const std::string& root, const Entry& e) {
  fs::path p = fs::path(root) / e.path;
  fs::create_directories(p.parent_path());
  switch (e.kind) {
    case Kind::folder:
      fs::create_directories(p);
      return;
    case Kind::danglingLink:
      fs::create_symlink(fs::path(root) / "missing", p);
      return;
    case Kind::linkToExec:
      fs::create_symlink(FAKE_CLAUDE, p);
      return;
    case Kind::exec:
    case Kind::plain:
      std::ofstream(p) << "#!/bin/sh\n";
      ::chmod(p.c_str(), e.kind == Kind::exec ? 0755 : 0644);
      return;
  }
}

// Every case runs in its own root, which is also the current folder, so candidates that come
// out relative are tested against it.
TEST(Find, Order) {
  const Case cases[] = {
      {"option names a file: taken as given, nothing searched",
       {{"opt/claude", Kind::plain}, {"bin/claude", Kind::exec}},
       "@/bin",
       "@/home",
       "@/appdata",
       "@/opt/claude",
       "@/opt/claude"},
      {"option may be relative",
       {{"opt/claude.exe", Kind::plain}},
       "",
       "@/home",
       "@/appdata",
       "opt/claude.exe",
       "opt/claude.exe"},
      {"option names a missing file, claude on PATH",
       {{"bin/claude", Kind::exec}},
       "@/bin",
       "@/home",
       "@/appdata",
       "@/opt/claude",
       ""},
      {"option names a folder",
       {{"opt", Kind::folder}, {"bin/claude", Kind::exec}},
       "@/bin",
       "@/home",
       "@/appdata",
       "@/opt",
       ""},
      {"option names a dangling link",
       {{"opt/claude", Kind::danglingLink}},
       "",
       "@/home",
       "@/appdata",
       "@/opt/claude",
       ""},
      {"PATH: first executable wins",
       {{"a/claude", Kind::exec}, {"b/claude", Kind::exec}, {"home/.local/bin/claude", Kind::exec}},
       "@/a:@/b",
       "@/home",
       "@/appdata",
       "",
       "@/a/claude"},
      {"PATH: non-executable file and folder named claude are passed over",
       {{"a/claude", Kind::plain}, {"b/claude", Kind::folder}, {"c/claude", Kind::exec}},
       "@/a:@/b:@/c",
       "@/home",
       "@/appdata",
       "",
       "@/c/claude"},
      {"PATH: a link to a program counts",
       {{"a/claude", Kind::linkToExec}},
       "@/a",
       "@/home",
       "@/appdata",
       "",
       "@/a/claude"},
      {"PATH: trailing separator in an entry",
       {{"a/claude", Kind::exec}},
       "@/a/",
       "@/home",
       "@/appdata",
       "",
       "@/a/claude"},
      {"PATH: relative and empty entries never reach the current folder",
       {{"bin/claude", Kind::exec}, {"claude", Kind::exec}},
       "bin::.:",
       "@/home",
       "@/appdata",
       "",
       ""},
      {"fixed place: the native installer's claude under the home folder",
       {{"home/.local/bin/claude", Kind::plain}, {"appdata/npm/claude.cmd", Kind::plain}},
       "@/empty",
       "@/home",
       "@/appdata",
       "",
       "@/home/.local/bin/claude"},
      {"fixed place: Windows names and npm's folder are not looked for",
       {{"home/.local/bin/claude.exe", Kind::exec}, {"appdata/npm/claude.cmd", Kind::exec}},
       "@/empty",
       "@/home",
       "@/appdata",
       "",
       ""},
      {"fixed place: a folder there is passed over",
       {{"home/.local/bin/claude", Kind::folder}},
       "@/empty",
       "@/home",
       "@/appdata",
       "",
       ""},
      {"fixed place: home unknown gives a relative candidate",
       {{".local/bin/claude", Kind::plain}},
       "",
       std::nullopt,
       "@/appdata",
       "",
       ".local/bin/claude"},
      {"nothing anywhere", {}, "@/empty", "@/home", "@/appdata", "", ""},
  };
  fs::path before = fs::current_path();
  for (const Case& c : cases) {
    testutil::TempDir tmp;
    std::string root = fs::canonical(tmp.path()).string();
    fs::create_directories(fs::path(root) / "empty");
    for (const Entry& e : c.entries) make(root, e);
    auto opt = [&](const std::optional<std::string>& v) {
      return v ? std::optional(expand(*v, root)) : std::nullopt;
    };
    fake::ScopedEnv path("PATH", expand(c.path, root));
    fake::ScopedEnv home("HOME", opt(c.home));
    fake::ScopedEnv appdata("APPDATA", opt(c.appdata));
    fs::current_path(root);
    EXPECT_EQ(find(expand(c.option, root)), expand(c.want, root)) << c.name;
    fs::current_path(before);
  }
}

// Whatever was found runs for a completion here: an npm install's `claude` is an ordinary
// executable, and no cmd.exe re-reads its arguments.
TEST(Find, AnyProgramFoundRuns) {
  testutil::TempDir tmp;
  std::string root = fs::canonical(tmp.path()).string();
  make(root, {"bin/claude", Kind::exec});
  make(root, {"npm/claude.cmd", Kind::plain});
  fake::ScopedEnv path("PATH", root + "/bin");
  EXPECT_EQ(chooseProgram("").path, root + "/bin/claude");
  EXPECT_TRUE(chooseProgram("").completions);
  EXPECT_EQ(chooseProgram(root + "/npm/claude.cmd").path, root + "/npm/claude.cmd");
  EXPECT_TRUE(chooseProgram(root + "/npm/claude.cmd").completions);
  EXPECT_EQ(chooseProgram(root + "/none").path, "");
  EXPECT_FALSE(chooseProgram(root + "/none").completions);
}

// npm links its bin folder's claude to the package's placeholder: the link is followed to the
// package, and the platform package's program runs. A placeholder that is itself a link to a
// program elsewhere is not followed: it is not the package's program.
TEST(Find, NpmLinkToThePlaceholder) {
  for (Kind placeholder : {Kind::exec, Kind::linkToExec}) {
    testutil::TempDir tmp;
    std::string root = fs::canonical(tmp.path()).string();
    const std::string pkg = "lib/node_modules/@anthropic-ai/claude-code";
    make(root, {(pkg + "/bin/claude.exe").c_str(), placeholder});
    std::string platform =
        root + "/lib/node_modules/@anthropic-ai/" + std::string(platformPackages()[0]) + "/claude";
    fs::create_directories(fs::path(platform).parent_path());
    fs::copy_file(FAKE_CLAUDE, platform);
    fs::create_directories(root + "/bin");
    fs::create_symlink("../" + pkg + "/bin/claude.exe", root + "/bin/claude");
    // A link to the link, through a folder that is a link too.
    fs::create_directory_symlink(root + "/bin", root + "/bin-link");
    fs::create_directories(root + "/other");
    fs::create_symlink(root + "/bin-link/claude", root + "/other/claude");
    fake::ScopedEnv path("PATH", root + "/other");
    Program p = chooseProgram("");
    EXPECT_EQ(p.path, platform);
    EXPECT_TRUE(p.completions);
    EXPECT_EQ(chooseProgram(root + "/bin/claude").path, platform);
    // Without the platform package: the program as found, for health only.
    fs::remove(platform);
    p = chooseProgram("");
    EXPECT_EQ(p.path, root + "/other/claude");
    EXPECT_FALSE(p.completions);
    EXPECT_TRUE(p.placeholder);
  }
}

// The Windows choice with links in the native program's place, which this system can make:
// a link, to a program or to nothing, is never followed, and the wrapper is not run instead:
// it is taken for npm's placeholder.
TEST(WindowsProgram, LinkInTheNativeProgramsPlaceIsAPlaceholder) {
  for (Kind kind : {Kind::linkToExec, Kind::danglingLink}) {
    testutil::TempDir tmp;
    std::string root = tmp.path();
    make(root, {"npm/claude.cmd", Kind::plain});
    make(root, {"npm/node_modules/@anthropic-ai/claude-code/bin/claude.exe", kind});
    Program p = windowsProgram(root + "/npm/claude.cmd");
    EXPECT_EQ(p.path, root + "/npm/node_modules/@anthropic-ai/claude-code/bin/claude.exe");
    EXPECT_FALSE(p.completions);
    EXPECT_TRUE(p.placeholder);
  }
}

}  // namespace
}  // namespace claude
