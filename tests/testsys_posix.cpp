#include <stdlib.h>
#include <unistd.h>

#include "testsys.h"

namespace testsys {

long long processId() { return static_cast<long long>(::getpid()); }

std::vector<std::string> programArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void binaryStreams() {}

long long startGrandchild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid > 0 ? pid : 0;
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

bool isWindows() { return false; }

}  // namespace testsys
