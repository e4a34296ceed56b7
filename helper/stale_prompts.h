// Prompt files left behind by a helper that was ended from outside during a run (Task
// Manager, logoff, kill -9): they hold a user's system prompt. Removed at start-up, once the
// helper listens. Copies on other ports share the folder: a file a running copy holds stays.
// Called once, by main.
#pragma once

#include <string>

namespace helper {

// Removes the files named prompt-<digits>.txt in `workdir` that no process holds, and nothing
// else: no other file, no folder, no link. Nothing happens when the folder is missing or is not
// private.
void removeStalePrompts(const std::string& workdir);

}  // namespace helper
