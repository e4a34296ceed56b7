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

; Ends every running copy of the installed exe, found by its full path, and waits until each
; has gone, so that its file and its port are free. Copies of other users cannot be opened and
; are left alone. Windows has no per-path kill command, hence the process list walked here.
!macro STOP_HELPER un
Function ${un}stopHelper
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
        System::Call "kernel32::QueryFullProcessImageNameW(p R6, i 0, w .R7, *i ${NSIS_MAX_STRLEN}) i .R8"
        ${If} $R8 <> 0
        ${AndIf} $R7 == "$INSTDIR\${EXE}"
          DetailPrint "Stopping the running helper (process $R5)"
          System::Call "kernel32::TerminateProcess(p R6, i 1)"
          System::Call "kernel32::WaitForSingleObject(p R6, i 10000)"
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

; Pushes 1 when the program listening on the port runs as another user: the system names its
; process (Wine 8 names none), and this user may not open it. Else pushes 0. Uses $0-$6.
Function portHeldByAnotherUser
  StrCpy $6 0
  StrCpy $1 1048576
  System::Alloc $1
  Pop $0
  ; GetExtendedTcpTable(table, &size, unsorted, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0)
  System::Call "iphlpapi::GetExtendedTcpTable(p r0, *i r1, i 0, i 2, i 3, i 0) i .r2"
  ${If} $2 == 0
    System::Call "*$0(i .r1)"
    StrCpy $2 0
    ${DoWhile} $2 < $1
      ; MIB_TCPROW_OWNER_PID: state, local address, local port (network order), remote address,
      ; remote port, process
      IntOp $3 $2 * 24
      IntOp $3 $3 + 4
      IntPtrOp $3 $0 + $3
      System::Call "*$3(i, i, i .r4, i, i, i .r5)"
      IntOp $3 $4 & 0xFF
      IntOp $3 $3 << 8
      IntOp $4 $4 >> 8
      IntOp $4 $4 & 0xFF
      IntOp $4 $4 | $3
      ${If} $4 == ${HELPER_PORT}
      ${AndIf} $5 <> 0
        ; PROCESS_QUERY_LIMITED_INFORMATION: allowed on every process of this user's own
        System::Call "kernel32::OpenProcess(i 0x1000, i 0, i r5) p .r3 ?e"
        Pop $4
        ${If} $3 P<> 0
          System::Call "kernel32::CloseHandle(p r3)"
        ${ElseIf} $4 == 5  ; ERROR_ACCESS_DENIED
          StrCpy $6 1
        ${EndIf}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
  ${EndIf}
  System::Free $0
  Push $6
FunctionEnd

; Starts the installed helper as the login will, and tells the user when it could not: it
; binds its port within moments, so one still running after a few seconds is serving.
Function startHelper
  System::Alloc 104  ; STARTUPINFOW, zeroed
  Pop $R0
  System::Call "*$R0(i 104)"
  System::Alloc 24   ; PROCESS_INFORMATION
  Pop $R1
  StrCpy $R2 '"$INSTDIR\${EXE}" ${HELPER_ARGS}'
  StrCpy $R3 "$INSTDIR"
  System::Call "kernel32::CreateProcessW(p 0, w R2, p 0, p 0, i 0, i 0, p 0, w R3, p R0, p R1) i .R4 ?e"
  Pop $R5
  ${If} $R4 == 0
    StrCpy $R9 "the program could not be run (Windows error $R5)."
  ${Else}
    System::Call "*$R1(p .R6, p .R7)"
    System::Call "kernel32::WaitForSingleObject(p R6, i 3000) i .R8"
    ${If} $R8 == 258  ; WAIT_TIMEOUT: still running, so listening
      StrCpy $R9 ""
    ${Else}
      ; The helper ends with 0 when another copy of it serves the port, and with 1 when
      ; another program holds the port or it could not listen there for another reason.
      System::Call "kernel32::GetExitCodeProcess(p R6, *i .R8)"
      ${If} $R8 == 0
        StrCpy $R9 "another copy of the helper already serves port ${HELPER_PORT}."
      ${ElseIf} $R8 == 1
        Call portHeldByAnotherUser
        Pop $R8
        ${If} $R8 == 1
          StrCpy $R9 "port ${HELPER_PORT} is held by a program of another user."
        ${Else}
          StrCpy $R9 "port ${HELPER_PORT} is in use by another program."
        ${EndIf}
      ${Else}
        StrCpy $R9 "it could not listen on port ${HELPER_PORT} (exit status $R8)."
      ${EndIf}
    ${EndIf}
    System::Call "kernel32::CloseHandle(p R6)"
    System::Call "kernel32::CloseHandle(p R7)"
  ${EndIf}
  System::Free $R0
  System::Free $R1
  ${If} $R9 == ""
    DetailPrint "The helper is running on http://127.0.0.1:${HELPER_PORT}/"
  ${Else}
    DetailPrint "The helper is installed but could not start: $R9"
    MessageBox MB_ICONEXCLAMATION|MB_OK "${NAME} is installed but could not start now: $R9$\r$\n$\r$\nIt starts again at your next sign-in. To start it sooner, free the port and sign out and in again." /SD IDOK
    ; A scripted install learns it from the exit status.
    SetErrorLevel 3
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

  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\${EXE}" ${HELPER_ARGS}'

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0

  Call startHelper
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
