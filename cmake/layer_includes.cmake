# The layers' include rule: a file in a layer's folder includes headers of its own layer and of
# the layers below it, never of one above (base < claude < helper). The link check
# (CMakeLists.txt) finds a call up a layer, but not a header used only for its inline or
# constexpr code, which leaves nothing to link; this check reads the include lines themselves.
#
# Every file in the folder counts, its unit tests among them: no test of base or claude
# includes a header of a layer above, and one that did would make the lower layer's tests
# depend on the higher layer. Only a folder's own lines are read: tests/ is no layer, and the
# shared test headers there (testutil.h) include what they need.
#
# Run with cmake -P: ROOT, the folder that holds the layers' folders; STAMP, a file touched when
# every file passes (the build's record that the check ran), if given. Each include up a layer
# is printed as file:line, the line and the rule, and the check fails.
cmake_minimum_required(VERSION 3.20)

set(layers base claude helper)
if(NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "ROOT \"${ROOT}\" is not a folder: give the one that holds the layers")
endif()

set(found 0)
list(LENGTH layers count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET layers ${i} layer)
  if(i EQUAL last)
    break()  # the top layer: nothing above it
  endif()
  math(EXPR next "${i} + 1")
  list(SUBLIST layers ${next} -1 above)
  string(JOIN "|" above_re ${above})
  string(JOIN "/ nor " above_text ${above})
  if(next EQUAL last)
    set(rule "${layer} may not include ${above_text}/, a layer above it")
  else()
    set(rule "${layer} may include neither ${above_text}/, layers above it")
  endif()
  file(GLOB_RECURSE files "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.hpp"
       "${ROOT}/${layer}/*.inc" "${ROOT}/${layer}/*.cpp")
  list(SORT files)
  foreach(file IN LISTS files)
    file(READ "${file}" text)
    # A newline in front, so that every line, the first too, follows one; each match starts
    # with the newline before its line, and the newlines up to it give the line's number.
    string(PREPEND text "\n")
    set(line 0)
    while(TRUE)
      string(REGEX MATCH "\n[ \t]*#[ \t]*include[ \t]*[<\"](${above_re})/[^\n]*" hit "${text}")
      if(hit STREQUAL "")
        break()
      endif()
      string(FIND "${text}" "${hit}" at)
      math(EXPR through "${at} + 1")
      string(SUBSTRING "${text}" 0 ${through} before)
      string(REGEX REPLACE "[^\n]" "" newlines "${before}")
      string(LENGTH "${newlines}" lines)
      math(EXPR line "${line} + ${lines}")
      string(LENGTH "${hit}" length)
      math(EXPR after "${at} + ${length}")
      string(SUBSTRING "${text}" ${after} -1 text)
      string(STRIP "${hit}" shown)
      message("${file}:${line}: ${shown}: ${rule}")
      math(EXPR found "${found} + 1")
    endwhile()
  endforeach()
endforeach()

if(found GREATER 0)
  message(FATAL_ERROR "${found} include(s) up a layer (cmake/layer_includes.cmake)")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
