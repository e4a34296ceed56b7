# Builds the installer: checks the settings, signs the exe when a certificate is given, runs
# makensis, signs the installer. Run by the `installer` target (cmake -P) with EXE, NSI, ICON,
# PORT (the exe's own), OPTIONS (for the Run value and the shortcut), PUBLISHER, VERSION, WORK,
# OUT and MAKENSIS.
# Signing reads HELPER_SIGN_CERT and HELPER_SIGN_KEY (files, PEM or DER), HELPER_SIGN_PASS
# (the key's password, if any) and HELPER_SIGN_TIMESTAMP (a timestamp server's URL, if any).
cmake_minimum_required(VERSION 3.20)
get_filename_component(sign_script "${CMAKE_CURRENT_LIST_DIR}/sign.cmake" ABSOLUTE)

# The options go into the Run value and the shortcut as they are: nothing that would end the
# quoted program path or be read by the installer script.
if(OPTIONS MATCHES "[\"$`\r\n]")
  message(FATAL_ERROR "HELPER_RUN_OPTIONS \"${OPTIONS}\" is not usable: give options without "
                      "quotes, dollar signs, backquotes or line breaks.")
endif()
string(STRIP "${OPTIONS}" args)
if(PUBLISHER STREQUAL "" OR PUBLISHER MATCHES "[\"$\\`]")
  message(FATAL_ERROR "publisher \"${PUBLISHER}\" is not usable: set HELPER_PUBLISHER to a "
                      "name without quotes, backslashes or dollar signs.")
endif()
if(NOT MAKENSIS)
  message(FATAL_ERROR "makensis was not found: install NSIS (Debian package nsis).")
endif()

set(cert "$ENV{HELPER_SIGN_CERT}")
set(key "$ENV{HELPER_SIGN_KEY}")
if((cert STREQUAL "") AND (key STREQUAL ""))
  set(sign OFF)
  message(STATUS "Not signing the exe, the uninstaller and the installer: HELPER_SIGN_CERT and HELPER_SIGN_KEY are not set.")
elseif((cert STREQUAL "") OR (key STREQUAL ""))
  message(FATAL_ERROR "Signing needs both HELPER_SIGN_CERT and HELPER_SIGN_KEY; only one is set.")
else()
  set(sign ON)
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "osslsigncode was not found: install it (Debian package osslsigncode).")
  endif()
endif()

# Signs `file` in place.
function(sign_file file)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DFILE=${file}" "-DOSSLSIGNCODE=${OSSLSIGNCODE}"
                          -P "${sign_script}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "signing ${file} failed")
  endif()
endfunction()

# The exe goes into the installer from a copy, so the one in the build folder stays as built.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(exe "${WORK}/lumetra-claude-helper.exe")
file(COPY_FILE "${EXE}" "${exe}")
if(sign)
  sign_file("${exe}")
endif()

# The settings reach the script through a file, so that origins with any letters arrive as
# UTF-8 whatever the build machine's locale.
file(WRITE "${WORK}/settings.nsh"
  "!define VERSION \"${VERSION}\"\n"
  "!define PUBLISHER \"${PUBLISHER}\"\n"
  "!define HELPER_EXE \"${exe}\"\n"
  "!define HELPER_ICON \"${ICON}\"\n"
  "!define HELPER_PORT \"${PORT}\"\n"
  "!define HELPER_ARGS \"${args}\"\n"
  "!define OUTFILE \"${OUT}\"\n")
if(sign)
  # makensis runs this on the uninstaller it writes, before packing it.
  file(APPEND "${WORK}/settings.nsh"
    "!define SIGN_UNINSTALLER `\"${CMAKE_COMMAND}\" \"-DFILE=%1\" "
    "\"-DOSSLSIGNCODE=${OSSLSIGNCODE}\" -P \"${sign_script}\"`\n")
endif()
file(REMOVE "${OUT}")
execute_process(
  COMMAND "${MAKENSIS}" -V2 -WX -INPUTCHARSET UTF8 "-DSETTINGS=${WORK}/settings.nsh" "${NSI}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "makensis failed:\n${out}")
endif()
if(sign)
  sign_file("${OUT}")
endif()
message(STATUS "Built ${OUT}: port ${PORT}, options \"${args}\"")
