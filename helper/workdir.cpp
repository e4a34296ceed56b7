/*
 * Puts the work folder inside the runtime folder when base finds one, else in the temporary
 * folder.
 */
#include "helper/workdir.h"

#include "base/os.h"

namespace helper {

std::string workFolder() {
  if (auto runtime = base::runtimeDir()) return base::joinPath({*runtime, "lumetra-claude-helper"});
  return base::joinPath({base::tempDir(), tempFolderName()});
}

std::string tempFolderName() { return "lumetra-claude-helper" + base::userNameSuffix(); }

}  // namespace helper
