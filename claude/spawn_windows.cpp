#include "claude/spawn.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "base/os.h"
#include "base/thread.h"
#include "base/wide_windows.h"
#include "claude/command_line.h"
#include "claude/hide_windows.h"
#include "claude/output.h"

namespace claude {

namespace {

class Handle {
 public:
  Handle() = default;
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h) {
    close();
    h_ = h;
  }
  void close() {
    if (*this) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::string systemRoot() {
  if (auto v = base::getEnv("SYSTEMROOT"); v && !v->empty()) return *v;
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return "";
  return base::narrow({buf, n});
}

// Reads until every writer is gone, keeping what output.h says; false when there was no
// memory for it. A pipe whose writers all closed reports ERROR_BROKEN_PIPE: that is the end of
// the stream, not a failure.
bool drain(HANDLE pipe, streamTail& tail, resultLines* lines) {
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr)) return true;
    std::string_view got(buf, n);
    if (!tail.add(got) || (lines != nullptr && !lines->add(got))) return false;
  }
}

// Writes the whole input, then closes the pipe so the child sees the end of input. A child
// that exits (or closes its input) without reading it all is not an error: the write fails
// and the rest is dropped.
void feed(Handle& pipe, std::string_view input) {
  while (!input.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size(), 64 * 1024));
    DWORD n = 0;
    if (!WriteFile(pipe.get(), input.data(), chunk, &n, nullptr)) break;
    input.remove_prefix(n);
  }
  pipe.close();
}

// The child's end of a pipe or device: inheritable, because a handle list may name only
// inheritable handles. The list keeps every other run's handles out of this child.
bool inheritable(const Handle& h) {
  return SetHandleInformation(h.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace

// Each run's Job object holds its whole tree already.
void containRunTrees() {}

runResult spawn(const base::ContextPtr& ctx, const childJob& job) {
  runResult r;
  if (ctx->done()) {
    r.status = base::Status::Error(base::Code::notStarted, base::errText(ctx->err()));
    return r;
  }
  std::wstring cmd = base::wide(commandLine(job.path, job.args));
  // Wine cuts a longer line short without a word and starts the program with what is left.
  if (cmd.size() > maxCommandLine) {
    r.status = base::Status::Error(
        base::Code::notStarted,
        "start " + job.path + ": the command line is " + std::to_string(cmd.size()) +
            " characters long, more than the " + std::to_string(maxCommandLine) + " Windows takes");
    return r;
  }
  auto failed = [&](DWORD code) {
    r.exitCode = -1;
    r.status = base::Status::Error(base::Code::notStarted,
                                   "start " + job.path + ": " + base::osErrorText(code));
    return r;
  };

  // Parent ends are never inheritable; child ends only through the handle list below.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  Handle outRead, outWrite, errRead, errWrite, inRead, inWrite;
  if (!CreatePipe(outRead.out(), outWrite.out(), &sa, 0)) return failed(GetLastError());
  if (!CreatePipe(errRead.out(), errWrite.out(), &sa, 0)) return failed(GetLastError());
  if (job.input) {
    if (!CreatePipe(inRead.out(), inWrite.out(), &sa, 0)) return failed(GetLastError());
  } else {
    inRead.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr));
    if (!inRead) return failed(GetLastError());
  }
  if (!inheritable(inRead) || !inheritable(outWrite) || !inheritable(errWrite)) {
    return failed(GetLastError());
  }

  // The Job object holds the child and everything it starts; closing its last handle kills them.
  Handle jobObject;
  jobObject.reset(CreateJobObjectW(nullptr, nullptr));
  if (!jobObject) return failed(GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(jobObject.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return failed(GetLastError());
  }

  HANDLE handles[3] = {inRead.get(), outWrite.get(), errWrite.get()};
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::string listBuf(listSize, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) return failed(GetLastError());
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListGuard() { DeleteProcThreadAttributeList(l); }
  } listGuard{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 sizeof handles, nullptr, nullptr)) {
    return failed(GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inRead.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = errWrite.get();
  si.lpAttributeList = list;
  DWORD flags = hideWindow(&si.StartupInfo) | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;

  std::wstring app = base::wide(job.path);
  std::u16string env = environmentBlock(job.env, systemRoot());
  std::wstring cwd = base::wide(job.cwd);
  PROCESS_INFORMATION pi{};
  BOOL created = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  DWORD createError = GetLastError();
  // The child holds its own copies now; ours would keep its streams from ending.
  inRead.close();
  outWrite.close();
  errWrite.close();
  if (!created) return failed(createError);
  Handle process, thread;
  process.reset(pi.hProcess);
  thread.reset(pi.hThread);

  // Suspended until it is in the job, so nothing it starts can escape the Job object.
  if (!AssignProcessToJobObject(jobObject.get(), process.get())) {
    DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return failed(code);
  }

  std::atomic<bool> killed = false, noMemory = false;
  streamTail outTail, errTail;
  resultLines lines(job.lines);
  {
    base::OnDone kill(ctx, [&] {
      if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) killed = true;
      TerminateJobObject(jobObject.get(), 1);
    });
    ResumeThread(thread.get());
    thread.close();
    tellStarted(job.lines);

    // Feeding and draining at once: a child blocked writing a full pipe never reads the rest
    // of its input.
    auto read = [&](HANDLE pipe, streamTail& tail, resultLines* kept) {
      if (!drain(pipe, tail, kept)) {
        noMemory = true;
        TerminateJobObject(jobObject.get(), 1);
      }
    };
    // Of the program's own stack size: the result line is parsed as it is read.
    base::Thread outThread;
    if (!outThread.start([&] { read(outRead.get(), outTail, &lines); })) {
      // Without a thread the outputs cannot be drained at once: the run ends here, and what
      // it wrote so far is read once it is gone.
      TerminateJobObject(jobObject.get(), 1);
      read(outRead.get(), outTail, &lines);
    }
    std::thread errThread([&] { read(errRead.get(), errTail, nullptr); });
    std::thread inThread;
    if (job.input) inThread = std::thread([&] { feed(inWrite, *job.input); });
    WaitForSingleObject(process.get(), INFINITE);
    // Whatever the child left running goes with it: no descendant outlives the run or keeps
    // its pipes open.
    TerminateJobObject(jobObject.get(), 1);
    outThread.join();
    errThread.join();
    if (inThread.joinable()) inThread.join();
  }

  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  r.exitCode = static_cast<std::int64_t>(code);
  endRun(r, outTail, errTail, lines, noMemory, killed, ctx, base::Status::Ok());
  return r;
}

}  // namespace claude
