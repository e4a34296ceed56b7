#include "base/stdio.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace base {

void prepareStdStreams() {
  struct Stream {
    DWORD id;
    int fd;
    int mode;
  };
  const Stream streams[] = {{STD_INPUT_HANDLE, 0, _O_RDONLY},
                            {STD_OUTPUT_HANDLE, 1, _O_WRONLY},
                            {STD_ERROR_HANDLE, 2, _O_WRONLY}};
  for (const auto& s : streams) {
    HANDLE h = GetStdHandle(s.id);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;  // writes fail, quietly
    // The C runtime binds the inherited handles itself for console programs; for a GUI
    // program it may leave a descriptor unbound. Bind it to a copy of the handle so the
    // process's own standard handle stays open whatever the runtime does with it.
    if (_get_osfhandle(s.fd) != reinterpret_cast<intptr_t>(h)) {
      HANDLE dup = nullptr;
      if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), s.mode | _O_BINARY);
        if (fd < 0) {
          CloseHandle(dup);
        } else if (fd != s.fd) {
          _dup2(fd, s.fd);
          _close(fd);
        }
      }
    }
    _setmode(s.fd, _O_BINARY);
    clearerr(s.fd == 0 ? stdin : s.fd == 1 ? stdout : stderr);
  }
}

}  // namespace base
