; The per-user installer of the helper: no administrator rights, everything under the user's
; own folders and HKCU. Built by installer.cmake, which passes the settings file.
Unicode true
Target amd64-unicode
!include "${SETTINGS}"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define APP "lumetra-claude-helper"
!define EXE "${APP}.exe"
!define NAME "lumetra Claude helper"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define SHORTCUT "$SMPROGRAMS\${NAME}.lnk"
; The exe serves its own origins and port; the maker may add options (HELPER_RUN_OPTIONS).
!if "${HELPER_ARGS}" == ""
  !define COMMAND '"$INSTDIR\${EXE}"'
!else
  !define COMMAND '"$INSTDIR\${EXE}" ${HELPER_ARGS}'
!endif

Name "${NAME}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SetCompressor /SOLID lzma
InstallDir "$LOCALAPPDATA\Programs\${APP}"
; An upgrade goes where the last install went.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
Icon "${HELPER_ICON}"
UninstallIcon "${HELPER_ICON}"
ShowInstDetails show
ShowUninstDetails show
ManifestDPIAware true

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${NAME} setup"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN_UNINSTALLER
  !uninstfinalize '${SIGN_UNINSTALLER}' = 0
!endif

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Asks the helper on the port in $R9 to stop (the event it waits on, in this session and for
; this user alone), and sets $R8 to 1 when there was one to ask.
!macro ASK_STOP
  System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "Local\${APP}-stop-$R9") p .R7'
  ${If} $R7 P<> 0
    System::Call "kernel32::SetEvent(p R7)"
    System::Call "kernel32::CloseHandle(p R7)"
    StrCpy $R8 1
  ${EndIf}
!macroend

; Ends every running copy of the installed exe, found by its full path, and waits until each
; has gone, so that its file and its port are free. The copy that serves is asked first, on
; the port this build uses and the one the last install recorded: it stops listening, ends its
; running requests with a reply and their runs, and exits. One that has not ended within
; STOP_GRACE_MS, or could not be asked, is ended by force. Copies of other users cannot be
; opened and are left alone. Windows has no per-path kill command, hence the process list
; walked here.
!define STOP_GRACE_MS 5000
; How long a start may take to tell whether it serves.
!define HELPER_START_LIMIT_MS 10000
!macro STOP_HELPER un
Function ${un}stopHelper
  StrCpy $R8 0  ; asked
  StrCpy $R9 ""
  System::Alloc 32768
  Pop $R0
  System::Call "kernel32::K32EnumProcesses(p R0, i 32768, *i .R1) i .R2"
  ${If} $R2 <> 0
    IntOp $R1 $R1 / 4
    StrCpy $R3 0
    ${DoWhile} $R3 < $R1
      IntOp $R4 $R3 * 4
      IntPtrOp $R4 $R0 + $R4
      System::Call "*$R4(i .R5)"
      ; PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE
      System::Call "kernel32::OpenProcess(i 0x101001, i 0, i R5) p .R6"
      ${If} $R6 P<> 0
        System::Call "kernel32::QueryFullProcessImageNameW(p R6, i 0, w .R7, *i ${NSIS_MAX_STRLEN}) i .R2"
        ${If} $R2 <> 0
        ${AndIf} $R7 == "$INSTDIR\${EXE}"
          ; Asked once, when the first copy is found: only the helper listening on a port
          ; holds its event, and only an installed copy is to be stopped.
          ${If} $R9 == ""
            ReadRegDWORD $R9 HKCU "${UNINST_KEY}" "HelperPort"
            ${If} $R9 != ""
            ${AndIf} $R9 != "${HELPER_PORT}"
              !insertmacro ASK_STOP
            ${EndIf}
            StrCpy $R9 "${HELPER_PORT}"
            !insertmacro ASK_STOP
          ${EndIf}
          StrCpy $R2 258  ; WAIT_TIMEOUT: not asked, so ended at once
          ${If} $R8 == 1
            DetailPrint "Asking the running helper to stop (process $R5)"
            System::Call "kernel32::WaitForSingleObject(p R6, i ${STOP_GRACE_MS}) i .R2"
          ${EndIf}
          ${If} $R2 == 258
            DetailPrint "Ending the running helper (process $R5)"
            System::Call "kernel32::TerminateProcess(p R6, i 1)"
            System::Call "kernel32::WaitForSingleObject(p R6, i 10000)"
          ${EndIf}
        ${EndIf}
        System::Call "kernel32::CloseHandle(p R6)"
      ${EndIf}
      IntOp $R3 $R3 + 1
    ${Loop}
  ${EndIf}
  System::Free $R0
FunctionEnd
!macroend
!insertmacro STOP_HELPER ""
!insertmacro STOP_HELPER "un."

; Writes the text on top of the stack and a line break to standard error, as UTF-8, when
; there is one: a scripted install's log then says why the helper did not start.
Function printError
  Exch $0
  Push $1
  Push $2
  Push $3
  System::Call "kernel32::GetStdHandle(i -12) p .r1"
  ${If} $1 P<> 0
  ${AndIf} $1 P<> -1
    StrCpy $0 "$0$\r$\n"
    System::Call "kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r2"
    System::Alloc $2
    Pop $3
    System::Call "kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p r3, i r2, p 0, p 0)"
    IntOp $2 $2 - 1  ; without the terminating zero
    System::Call "kernel32::WriteFile(p r1, p r3, i r2, *i 0, p 0)"
    System::Free $3
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Names what holds the helper's port, for the message: the owning process of the listening
; socket, where Windows tells it. Sets $R9.
Function describeHolder
  StrCpy $R9 "port ${HELPER_PORT} is in use by another program."
  ; TCP_TABLE_OWNER_PID_LISTENER for IPv4; the first call gives the size needed.
  StrCpy $1 0
  System::Call "iphlpapi::GetExtendedTcpTable(p 0, *i r1 r1, i 0, i 2, i 3, i 0) i .r2"
  IntOp $1 $1 + 1024  ; room for sockets opened since
  System::Alloc $1
  Pop $0
  System::Call "iphlpapi::GetExtendedTcpTable(p r0, *i r1 r1, i 0, i 2, i 3, i 0) i .r2"
  ${If} $2 == 0
    System::Call "*$0(i .r1)"
    StrCpy $2 0
    ${DoWhile} $2 < $1
      ; MIB_TCPROW_OWNER_PID: state, local address, local port, remote address and port, pid
      IntOp $3 $2 * 24
      IntOp $3 $3 + 4
      IntPtrOp $3 $0 + $3
      System::Call "*$3(i, i, i .r4, i, i, i .r5)"
      ; The port in network byte order in the low 16 bits.
      IntOp $6 $4 & 0xFF
      IntOp $6 $6 << 8
      IntOp $7 $4 >> 8
      IntOp $7 $7 & 0xFF
      IntOp $6 $6 | $7
      ${If} $6 == ${HELPER_PORT}
      ${AndIf} $5 <> 0  ; 0: a socket Windows cannot place
        ; PROCESS_QUERY_LIMITED_INFORMATION
        System::Call "kernel32::OpenProcess(i 0x1000, i 0, i r5) p .r8 ?e"
        Pop $7
        StrCpy $9 ""
        ${If} $8 P<> 0
          System::Call "kernel32::QueryFullProcessImageNameW(p r8, i 0, w .r9, *i ${NSIS_MAX_STRLEN}) i .r7"
          ${If} $7 == 0
            StrCpy $9 ""
          ${EndIf}
          System::Call "kernel32::CloseHandle(p r8)"
        ${EndIf}
        ${If} $9 == "$INSTDIR\${EXE}"
          StrCpy $R9 "another copy of the helper already serves port ${HELPER_PORT}."
        ${ElseIf} $9 != ""
          StrCpy $R9 "port ${HELPER_PORT} is held by $9 (process $5)."
        ${ElseIf} $7 == 5  ; ERROR_ACCESS_DENIED: every process of this user's own allows this much
          StrCpy $R9 "port ${HELPER_PORT} is held by a program of another user (process $5)."
        ${EndIf}
        ${Break}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
  ${EndIf}
  System::Free $0
FunctionEnd

; Starts the installed helper as the login will and sets $R9 to why it could not, empty when
; it runs: it binds its port within moments, so one still running after a few seconds is
; serving.
Function startHelper
  System::Alloc 104  ; STARTUPINFOW, zeroed
  Pop $R0
  System::Call "*$R0(i 104)"
  ; STARTF_USESTDHANDLES with all three none, as sign-in starts it: its log goes to its file,
  ; not to this installer's streams.
  IntPtrOp $R2 $R0 + 60
  System::Call "*$R2(i 0x100)"
  System::Alloc 24   ; PROCESS_INFORMATION
  Pop $R1
  StrCpy $R2 '${COMMAND}'
  StrCpy $R3 "$INSTDIR"
  ; Whether a stop event for the port is there before the start: another copy's.
  StrCpy $R5 "none"
  System::Call 'kernel32::OpenEventW(i 0x100000, i 0, w "Local\${APP}-stop-${HELPER_PORT}") p .R4'
  ${If} $R4 P<> 0
    System::Call "kernel32::CloseHandle(p R4)"
    StrCpy $R5 "some"
  ${EndIf}
  System::Call "kernel32::CreateProcessW(p 0, w R2, p 0, p 0, i 0, i 0, p 0, w R3, p R0, p R1) i .R4 ?e"
  Pop $R2
  StrCpy $R8 ""
  ${If} $R4 == 0
    StrCpy $R9 "the program could not be run (Windows error $R2)."
  ${Else}
    System::Call "*$R1(p .R6, p .R7)"
    ; It makes its stop event once it listens, so that event appearing says it serves; when
    ; one was there before (another copy serves), only its exit tells. It decides within
    ; moments, or 3 s when something on the port does not answer.
    StrCpy $R3 ${HELPER_START_LIMIT_MS}
    ${Do}
      System::Call "kernel32::WaitForSingleObject(p R6, i 100) i .R8"
      ${If} $R8 != 258
      ${OrIf} $R3 <= 0
        ${Break}
      ${EndIf}
      ${If} $R5 == "none"
        System::Call 'kernel32::OpenEventW(i 0x100000, i 0, w "Local\${APP}-stop-${HELPER_PORT}") p .R4'
        ${If} $R4 P<> 0
          System::Call "kernel32::CloseHandle(p R4)"
          ${Break}
        ${EndIf}
      ${EndIf}
      IntOp $R3 $R3 - 100
    ${Loop}
    ${If} $R8 == 258  ; WAIT_TIMEOUT: still running, so listening
      StrCpy $R9 ""
      StrCpy $R8 ""
    ${Else}
      ; The helper ends with 0 when another copy of it serves the port, and with 1 when
      ; another program holds the port or it could not listen there for another reason.
      System::Call "kernel32::GetExitCodeProcess(p R6, *i .R8)"
    ${EndIf}
    System::Call "kernel32::CloseHandle(p R6)"
    System::Call "kernel32::CloseHandle(p R7)"
  ${EndIf}
  System::Free $R0
  System::Free $R1
  ${If} $R8 == 0
    StrCpy $R9 "another copy of the helper already serves port ${HELPER_PORT}."
  ${ElseIf} $R8 == 1
    Call describeHolder
  ${ElseIf} $R8 != ""
    StrCpy $R9 "it could not listen on port ${HELPER_PORT} (exit status $R8)."
  ${EndIf}
  ${If} $R9 == ""
    DetailPrint "The helper is running on http://127.0.0.1:${HELPER_PORT}/"
  ${Else}
    DetailPrint "The helper is installed but could not start: $R9"
  ${EndIf}
FunctionEnd

; The uninstaller people run, "uninstall.exe", is a copy of this installer: NSIS's own
; uninstaller, started by name, copies itself to the temporary folder, starts that copy and
; returns at once, and the copy (~nsu*.tmp) stays there until a restart. This one writes the
; real uninstaller into its own temporary folder (removed when it ends), runs it in place and
; waits, so that its caller returns when the work is done, with the uninstaller's exit status.
Function .onInit
  ${If} $EXEFILE == "uninstall.exe"
    Call uninstallAndWait
    Quit
  ${EndIf}
FunctionEnd

Function uninstallAndWait
  InitPluginsDir
  WriteUninstaller "$PLUGINSDIR\uninstall.exe"
  StrCpy $R1 ""
  ${If} ${Silent}
    StrCpy $R1 "/S "
  ${EndIf}
  ClearErrors
  ExecWait '"$PLUGINSDIR\uninstall.exe" $R1_?=$EXEDIR' $R0
  ${If} ${Errors}
    SetErrorLevel 2
    Return
  ${EndIf}
  SetErrorLevel $R0
  ${If} $R0 != 0
    Return  ; cancelled: everything stays
  ${EndIf}
  ; Last, this file and the install folder: Windows keeps a running program's file, and NSIS
  ; keeps its own open. A hidden command script removes both once this process has ended (a
  ; minute at most), then itself.
  GetTempFileName $R5 "$TEMP"
  Delete $R5
  StrCpy $R5 "$R5.cmd"
  FileOpen $R6 $R5 w
  FileWrite $R6 '@echo off$\r$\nset n=0$\r$\n:again$\r$\ndel /f /q "$EXEPATH" >nul 2>&1$\r$\n'
  FileWrite $R6 'rmdir "$EXEDIR" >nul 2>&1$\r$\nif not exist "$EXEPATH" goto done$\r$\n'
  FileWrite $R6 'set /a n+=1$\r$\nif %n% geq 60 goto done$\r$\nping -n 2 127.0.0.1 >nul$\r$\n'
  FileWrite $R6 'goto again$\r$\n:done$\r$\ndel "%~f0"$\r$\n'
  FileClose $R6
  ReadEnvStr $R2 COMSPEC
  System::Alloc 104  ; STARTUPINFOW, zeroed
  Pop $R3
  System::Call "*$R3(i 104)"
  System::Alloc 24   ; PROCESS_INFORMATION
  Pop $R4
  StrCpy $R7 '"$R2" /d /q /c "$R5"'
  StrCpy $R9 "$TEMP"
  ; CREATE_NO_WINDOW
  System::Call "kernel32::CreateProcessW(p 0, w R7, p 0, p 0, i 0, i 0x08000000, p 0, w R9, p R3, p R4) i .R6"
  ${If} $R6 <> 0
    System::Call "*$R4(p .R7, p .R8)"
    System::Call "kernel32::CloseHandle(p R7)"
    System::Call "kernel32::CloseHandle(p R8)"
  ${EndIf}
  System::Free $R3
  System::Free $R4
FunctionEnd

Section "Install"
  SetShellVarContext current
  Call stopHelper
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=${EXE}" "${HELPER_EXE}"
  CopyFiles /SILENT "$EXEPATH" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '${COMMAND}'
  ; Starts it as sign-in does: again after it was ended, harmlessly while it runs.
  CreateShortCut "${SHORTCUT}" "$INSTDIR\${EXE}" "${HELPER_ARGS}" "$INSTDIR\${EXE}" 0 \
    SW_SHOWNORMAL "" "Starts ${NAME} if it is not running"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ; The port to ask the running copy to stop on, for the next upgrade or the uninstall.
  WriteRegDWORD HKCU "${UNINST_KEY}" "HelperPort" ${HELPER_PORT}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0

  ; Until it runs or the user gives up; a silent install tries once.
  retry:
  Call startHelper
  ${If} $R9 != ""
    ${If} ${Silent}
      Push "${NAME} is installed but could not start now: $R9"
      Call printError
    ${EndIf}
    MessageBox MB_ICONEXCLAMATION|MB_RETRYCANCEL "${NAME} is installed but could not start now: $R9$\r$\n$\r$\nFree the port and choose Retry, or choose Cancel: it starts at your next sign-in, or from the Start menu." /SD IDCANCEL IDRETRY retry
    ; A scripted install learns it from the exit status.
    SetErrorLevel 3
  ${EndIf}
SectionEnd

; Each step succeeds when there is nothing to remove, so a second uninstall, or one after the
; folder was deleted by hand, ends clean too. The Uninstall key goes last: while it is there,
; the uninstall has not finished.
Section "Uninstall"
  SetShellVarContext current
  Call un.stopHelper
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  Delete "${SHORTCUT}"
  ; A completion that was running leaves its prompt file, the user's system prompt; its claude,
  ; ended with the helper, may hold it a moment longer. Then the folder, when empty.
  StrCpy $R0 0
  ${Do}
    Delete "$TEMP\${APP}\prompt-*.txt"
    ${IfNot} ${FileExists} "$TEMP\${APP}\prompt-*.txt"
    ${OrIf} $R0 >= 50
      ${Break}
    ${EndIf}
    IntOp $R0 $R0 + 1
    Sleep 100
  ${Loop}
  RMDir "$TEMP\${APP}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
