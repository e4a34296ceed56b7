#include <sys/stat.h>
#include <unistd.h>

#include "base/os.h"
#include "helper/workdir.h"

namespace helper {

namespace {

// The runtime folder is the user's own by definition, but the variable is only a promise:
// anything else (a folder someone else owns or can write to) is passed over.
bool privateFolder(const std::string& path) {
  struct stat st;
  return base::isAbsolute(path) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string workFolder() {
  if (auto runtime = base::getEnv("XDG_RUNTIME_DIR"); runtime && privateFolder(*runtime)) {
    return base::joinPath({*runtime, "lumetra-claude-helper"});
  }
  return base::joinPath({base::tempDir(), tempFolderName()});
}

// The shared temporary folder: a name of this user's own, so that a folder another user made
// there first can refuse only that user's helper.
std::string tempFolderName() { return "lumetra-claude-helper-" + std::to_string(::geteuid()); }

}  // namespace helper
