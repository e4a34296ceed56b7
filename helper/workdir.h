// Where the helper keeps its prompt files: a folder of the user's own, chosen once at start-up
// (NewHelper) and created before each use. Callable from any thread.
#pragma once

#include <string>

namespace helper {

// POSIX: $XDG_RUNTIME_DIR/lumetra-claude-helper when that folder is set and private, else
// lumetra-claude-helper-<uid> in the temporary folder, so that no other user can take the
// name first. Windows: lumetra-claude-helper in the user's own temporary folder.
std::string workFolder();
// The folder's name when it is in the temporary folder.
std::string tempFolderName();

}  // namespace helper
