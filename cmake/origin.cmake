# The one check of an origin given at build time: scheme://host[:port], nothing after it. The
# host may hold any letters but none of the characters that would break the command line, the
# registry value or the installer script that carry it.
function(helper_check_origin origin result)
  set(problem "")
  if(origin STREQUAL "")
    set(problem "it is empty")
  elseif(NOT origin MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://")
    set(problem "it does not start with scheme://")
  elseif(NOT origin MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://([^]\\[/?#@:,;\"'$%\\\\ \t<>|^`{}]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")
    set(problem "it is not of the form scheme://host[:port] (no path, no trailing /, no spaces or quotes)")
  elseif(CMAKE_MATCH_2)
    string(SUBSTRING "${CMAKE_MATCH_2}" 1 -1 port)
    if(port GREATER 65535 OR port EQUAL 0)
      set(problem "its port is not between 1 and 65535")
    endif()
  endif()
  set(${result} "${problem}" PARENT_SCOPE)
endfunction()
