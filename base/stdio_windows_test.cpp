#include <windows.h>

#include <gtest/gtest.h>

#include "base/os.h"

namespace base {
namespace {

// A windowless program started with no standard handles at all writes to both outputs and
// still ends normally: the writes are dropped, nothing fails.
TEST(StdStreamsWindows, WindowlessProgramWithoutStreamsEndsNormally) {
  std::u16string path = toUTF16(absolutePath(SPAWN_CHILD));
  std::wstring app(path.begin(), path.end());
  std::wstring cmd = L"\"" + app + L"\" print";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // all three left null
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace
}  // namespace base
