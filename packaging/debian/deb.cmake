# Builds the Debian package: checks the settings, lays out the package's tree, takes Depends
# from the binary (dpkg-shlibdeps), writes the control file (dpkg-gencontrol) and packs it
# (dpkg-deb). Run by the `package-deb` target (cmake -P) with EXE, SOURCE, LICENSE, PORT (the
# exe's own), OPTIONS (for the unit's ExecStart), MAINTAINER, VERSION, STRIP, WORK and OUT_DIR.
cmake_minimum_required(VERSION 3.20)

set(package lumetra-claude-helper)

# The options go into ExecStart as they are: nothing that systemd reads specially there
# (quotes, backslashes, "$" and "%" expansions, ";", line breaks).
if(OPTIONS MATCHES "[\"'\\$%;\r\n]")
  message(FATAL_ERROR "HELPER_RUN_OPTIONS \"${OPTIONS}\" is not usable: give options without "
                      "quotes, backslashes, dollar or percent signs, semicolons or line breaks.")
endif()
string(STRIP "${OPTIONS}" args)
if(NOT args STREQUAL "")
  set(args " ${args}")
endif()
if(NOT MAINTAINER MATCHES "^[^<>,\n]*[^<>, \n] <[^<>@ \n]+@[^<>@ \n]+>$")
  message(FATAL_ERROR "maintainer \"${MAINTAINER}\" is not usable: set HELPER_DEB_MAINTAINER to "
                      "a name and an email address, as in Name <name@example.com>.")
endif()

foreach(tool dpkg-deb dpkg-shlibdeps dpkg-gencontrol gzip)
  string(REPLACE "-" "_" var "${tool}")
  find_program(${var} ${tool})
  if(NOT ${var})
    message(FATAL_ERROR "${tool} was not found: install dpkg-dev (and gzip).")
  endif()
endforeach()
if(NOT STRIP)
  message(FATAL_ERROR "strip was not found: install binutils.")
endif()

# dpkg's tools work on a source package's layout: WORK/debian/{control,changelog} and the
# package's tree in WORK/debian/<package>.
file(REMOVE_RECURSE "${WORK}")
set(debian "${WORK}/debian")
set(root "${debian}/${package}")
set(doc "${root}/usr/share/doc/${package}")
set(dirs "${root}" "${root}/DEBIAN" "${root}/usr" "${root}/usr/bin" "${root}/usr/lib"
         "${root}/usr/lib/systemd" "${root}/usr/lib/systemd/user" "${root}/usr/share"
         "${root}/usr/share/doc" "${doc}")
file(MAKE_DIRECTORY ${dirs})
file(CHMOD ${dirs} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                               WORLD_READ WORLD_EXECUTE)
set(executable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
               WORLD_EXECUTE)
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed:\n${out}")
  endif()
endfunction()

# The program, stripped as Debian's packaging tools strip it: the one in the build folder stays
# as built.
set(exe "${root}/usr/bin/${package}")
file(COPY_FILE "${EXE}" "${exe}")
file(CHMOD "${exe}" PERMISSIONS ${executable})
run("${STRIP}" --remove-section=.comment --remove-section=.note --strip-unneeded "${exe}")

set(HELPER_ARGS "${args}")
configure_file("${SOURCE}/${package}.service.in" "${root}/usr/lib/systemd/user/${package}.service"
               @ONLY)
file(CHMOD "${root}/usr/lib/systemd/user/${package}.service" PERMISSIONS ${readable})

foreach(script postinst prerm postrm)
  file(COPY_FILE "${SOURCE}/${script}" "${root}/DEBIAN/${script}")
  file(CHMOD "${root}/DEBIAN/${script}" PERMISSIONS ${executable})
endforeach()

# The copyright file in Debian's machine-readable form, its license text taken from LICENSE:
# the first line names the license, the "Copyright" line the holders.
file(STRINGS "${LICENSE}" license_lines)
list(GET license_lines 0 license_name)
if(NOT license_name STREQUAL "MIT License")
  message(FATAL_ERROR "LICENSE does not start with \"MIT License\": update the copyright file "
                      "written by ${CMAKE_CURRENT_LIST_FILE}.")
endif()
set(holders "")
set(text "")
set(in_text OFF)
foreach(line IN LISTS license_lines)
  if(NOT holders AND line MATCHES "^Copyright \\(c\\) (.+)$")
    set(holders "${CMAKE_MATCH_1}")
    set(in_text ON)
  elseif(in_text)
    if(line STREQUAL "" AND text STREQUAL "")
      continue()
    endif()
    if(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  endif()
endforeach()
file(WRITE "${doc}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${package}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holders}\n"
  "License: Expat\n"
  "${text}")
file(CHMOD "${doc}/copyright" PERMISSIONS ${readable})

# A package made outside a Debian archive is native: its changelog is changelog.gz, one entry
# for the version. The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${debian}/changelog"
  "${package} (${VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * ${package} ${VERSION}.\n"
  "\n"
  " -- ${MAINTAINER}  ${date}\n")
file(COPY_FILE "${debian}/changelog" "${doc}/changelog")
run("${gzip}" -9n "${doc}/changelog")
file(CHMOD "${doc}/changelog.gz" PERMISSIONS ${readable})

file(WRITE "${debian}/control"
  "Source: ${package}\n"
  "Section: utils\n"
  "Priority: optional\n"
  "Maintainer: ${MAINTAINER}\n"
  "\n"
  "Package: ${package}\n"
  "Architecture: any\n"
  "Depends: \${shlibs:Depends}\n"
  "Description: local bridge from one web application to Claude Code\n"
  " A small background service, started at login for every user, that listens\n"
  " only on 127.0.0.1 and lets the web application it was built for, loaded in\n"
  " the browser from an allowed origin, use the Claude Code program (claude)\n"
  " installed on the same computer. It needs Claude Code installed and signed in.\n")

run("${dpkg_shlibdeps}" -Tdebian/substvars "debian/${package}/usr/bin/${package}")
run("${dpkg_gencontrol}" -p${package} -Pdebian/${package} -Tdebian/substvars)

# The checksums of the package's files, as Debian's packaging tools write them.
file(GLOB_RECURSE files RELATIVE "${root}" "${root}/usr/*")
list(SORT files)
set(sums "")
foreach(f IN LISTS files)
  file(MD5 "${root}/${f}" sum)
  string(APPEND sums "${sum}  ${f}\n")
endforeach()
file(WRITE "${root}/DEBIAN/md5sums" "${sums}")
file(CHMOD "${root}/DEBIAN/md5sums" PERMISSIONS ${readable})

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(out "${OUT_DIR}/${package}_${VERSION}_${arch}.deb")
file(REMOVE "${out}")
run("${dpkg_deb}" --root-owner-group -Zxz --build "debian/${package}" "${out}")
message(STATUS "Built ${out}: port ${PORT}, options \"${OPTIONS}\"")
