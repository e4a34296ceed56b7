// The page a person sees who opens the helper's address in a browser: its name, version and
// origins and Claude Code's state from a health report, with a sentence for each bad state.
// Self-contained HTML, no script, nothing loaded from elsewhere, a strict Content-Security-
// Policy. Pure; callable from any thread.
#pragma once

#include <string_view>

#include "base/http_server.h"
#include "helper/helper.h"

namespace helper {

// A browser's navigation to "/": a GET without Origin whose Accept names text/html first.
// Every other request to "/" (a page's fetch, a program, the second-copy check) gets the JSON.
bool wantsPage(const base::HTTPRequest& request);

// Writes the page: status 200, its headers and the HTML for `h` and the health `report`.
void writePage(base::HTTPReply& reply, const Helper& h, const Map& report);

}  // namespace helper
