#include "base/os.h"
#include "helper/workdir.h"

namespace helper {

// The temporary folder is the user's own on Windows.
std::string workFolder() { return base::joinPath({base::tempDir(), tempFolderName()}); }

std::string tempFolderName() { return "lumetra-claude-helper"; }

}  // namespace helper
