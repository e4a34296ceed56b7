// A child for the Windows process tests, windowless like the helper itself. The first
// argument picks what it does:
//   args A...   writes each later argument as the system splits the command line, NUL-ended
//   env         writes its environment, each entry NUL-ended
//   cwd         writes its current folder
//   cat         copies standard input to standard output, then writes "done" to stderr
//   exit N      ends with exit code N (decimal, unsigned 32 bits)
//   tree FILE   starts a copy of itself that sleeps, writes its own process id, a space, the
//               copy's process id and "\n" to FILE, then sleeps
//   orphan FILE the same, but ends at once instead of sleeping
//   sleep       sleeps until killed
//   print       writes a line to each output
//   startup     writes whether its start-up information asks for a window shown, and how
//   listen PORT listens on 127.0.0.1:PORT (answering nothing) until killed: a program other than
//               the helper holding its port
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
// Winsock first (through Asio), then windows.h.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/os.h"
#include "base/wide_windows.h"

namespace {

using base::narrow;

void write(const std::string& s) { fwrite(s.data(), 1, s.size(), stdout); }

int tree(const wchar_t* file, bool stay) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = std::wstring(L"\"") + self + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // Inheriting the output pipes: a surviving grandchild would keep the run from ending.
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    return 3;
  }
  std::string line =
      std::to_string(GetCurrentProcessId()) + " " + std::to_string(pi.dwProcessId) + "\n";
  HANDLE h = CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  CloseHandle(h);
  if (stay) Sleep(INFINITE);
  return 0;
}

}  // namespace

int main() {
  base::prepareStdStreams();
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) write(narrow(argv[i]) + '\0');
  } else if (mode == L"env") {
    for (const auto& e : base::environment()) write(e + '\0');
  } else if (mode == L"cwd") {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, buf);
    buf[n <= MAX_PATH ? n : 0] = L'\0';
    write(narrow(buf));
  } else if (mode == L"cat") {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) fwrite(buf, 1, n, stdout);
    fputs("done", stderr);
  } else if (mode == L"exit" && argc > 2) {
    fflush(stdout);
    ExitProcess(static_cast<UINT>(wcstoul(argv[2], nullptr, 10)));
  } else if ((mode == L"tree" || mode == L"orphan") && argc > 2) {
    return tree(argv[2], mode == L"tree");
  } else if (mode == L"listen" && argc > 2) {
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor a(io);
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address_v4("127.0.0.1"),
                                      static_cast<unsigned short>(wcstoul(argv[2], nullptr, 10)));
    a.open(at.protocol(), ec);
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(16, ec);
    if (ec) return 3;
    Sleep(INFINITE);
  } else if (mode == L"sleep") {
    Sleep(INFINITE);
  } else if (mode == L"startup") {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    write(std::string((si.dwFlags & STARTF_USESHOWWINDOW) ? "show " : "default ") +
          std::to_string(si.wShowWindow));
  } else if (mode == L"print") {
    puts("out");
    fputs("err\n", stderr);
  } else {
    return 2;
  }
  return 0;
}
