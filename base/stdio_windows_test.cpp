#include <windows.h>

#include <gtest/gtest.h>

#include "base/os.h"

namespace base {
namespace {

// Windowless programs started with no standard handles at all write to both outputs and
// still end normally: the writes are dropped, nothing fails. The helper itself writes its
// version line to standard output and its usage to standard error.
TEST(StdStreamsWindows, WindowlessProgramWithoutStreamsEndsNormally) {
  struct Case {
    std::string program, args;
    DWORD exit;
  };
  const Case cases[] = {
      {SPAWN_CHILD, "print", 0}, {HELPER_BIN, "--version", 0}, {HELPER_BIN, "--nope", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args);
    std::u16string path = toUTF16(absolutePath(c.program));
    std::u16string args = toUTF16(c.args);
    std::wstring app(path.begin(), path.end());
    std::wstring cmd = L"\"" + app + L"\" " + std::wstring(args.begin(), args.end());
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

}  // namespace
}  // namespace base
