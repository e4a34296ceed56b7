# Signs one file in place with osslsigncode: cmake -DFILE=... -DOSSLSIGNCODE=... -P sign.cmake.
# The certificate, key, password and timestamp server come from the environment
# (HELPER_SIGN_CERT, HELPER_SIGN_KEY, HELPER_SIGN_PASS, HELPER_SIGN_TIMESTAMP), so the key's
# password never appears on a command line. Run by installer.cmake for the exe and the
# installer, and by makensis for the uninstaller it writes.
cmake_minimum_required(VERSION 3.20)
set(extra "")
if(NOT "$ENV{HELPER_SIGN_PASS}" STREQUAL "")
  list(APPEND extra -readpass "${FILE}.pass")
  # Owner-only before the password goes in.
  file(WRITE "${FILE}.pass" "")
  file(CHMOD "${FILE}.pass" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(APPEND "${FILE}.pass" "$ENV{HELPER_SIGN_PASS}")
endif()
if(NOT "$ENV{HELPER_SIGN_TIMESTAMP}" STREQUAL "")
  list(APPEND extra -ts "$ENV{HELPER_SIGN_TIMESTAMP}")
endif()
file(REMOVE "${FILE}.signed")
execute_process(
  COMMAND "${OSSLSIGNCODE}" sign -certs "$ENV{HELPER_SIGN_CERT}" -key "$ENV{HELPER_SIGN_KEY}"
          ${extra} -h sha256 -n "lumetra Claude helper" -in "${FILE}" -out "${FILE}.signed"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(REMOVE "${FILE}.pass")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "osslsigncode could not sign ${FILE}:\n${out}")
endif()
file(RENAME "${FILE}.signed" "${FILE}")
message(STATUS "Signed ${FILE}")
