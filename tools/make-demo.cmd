@echo off
rem Lays out a demo installation of the nine peers under DIR, each peer a
rem copy of the moxpeer.exe beside this file, and moxctrl.exe at its root:
rem
rem   DIR\MOX\GENERATOR\MOX\    KARN.EXE TOLV.EXE, KARN.INI TOLV.INI
rem   DIR\MOX\GENERATOR\COMM\   MOXCOM.EXE PELKAR.EXE DUMERA.EXE, PORVIN.INI
rem   DIR\MOX\INFORMATOR\COMM\  TARVEX.EXE QUILMO.EXE, PORVIN.INI
rem   DIR\MOX\INFORMATOR\MOX\   MOXGRENOT.EXE MOXFUDLIN.EXE (no parameter file)
rem
rem   usage: make-demo.cmd DIR
rem
rem Running it again over an existing installation renews the programs and
rem rewrites the parameter files.
setlocal
if "%~1"=="" (
  echo usage: make-demo.cmd DIR 1>&2
  exit /b 2
)
set "ROOT=%~1"
set "PEER=%~dp0moxpeer.exe"
set "CONTROL=%~dp0moxctrl.exe"
if not exist "%PEER%" (
  echo make-demo.cmd: no moxpeer.exe beside this file 1>&2
  exit /b 1
)
for %%D in (GENERATOR\MOX GENERATOR\COMM INFORMATOR\COMM INFORMATOR\MOX) do (
  if not exist "%ROOT%\MOX\%%D" mkdir "%ROOT%\MOX\%%D"
)
set FAILED=
if exist "%CONTROL%" call :put "%CONTROL%" "%ROOT%\moxctrl.exe"
for %%P in (KARN TOLV) do call :put "%PEER%" "%ROOT%\MOX\GENERATOR\MOX\%%P.EXE"
for %%P in (MOXCOM PELKAR DUMERA) do call :put "%PEER%" "%ROOT%\MOX\GENERATOR\COMM\%%P.EXE"
for %%P in (TARVEX QUILMO) do call :put "%PEER%" "%ROOT%\MOX\INFORMATOR\COMM\%%P.EXE"
for %%P in (MOXGRENOT MOXFUDLIN) do call :put "%PEER%" "%ROOT%\MOX\INFORMATOR\MOX\%%P.EXE"
call :ini "%ROOT%\MOX\GENERATOR\MOX\KARN.INI" KARN
call :ini "%ROOT%\MOX\GENERATOR\MOX\TOLV.INI" TOLV
call :ini "%ROOT%\MOX\GENERATOR\COMM\PORVIN.INI" MOXCOM PELKAR DUMERA
call :ini "%ROOT%\MOX\INFORMATOR\COMM\PORVIN.INI" TARVEX QUILMO
if defined FAILED exit /b 1
echo demo installation in %ROOT%: cd /d "%ROOT%" and run moxctrl S
exit /b 0

rem :put SOURCE TARGET  copies, and says so when the copy is not there
rem (judged by the file, not by copy's exit code, which Wine gets wrong)
:put
if exist "%~2" del /f /q "%~2"
copy /y "%~1" "%~2" >nul 2>nul
if not exist "%~2" (
  echo make-demo.cmd: cannot write %~2 1>&2
  set FAILED=1
)
exit /b 0

rem :ini FILE SECTION...  writes the file with each peer's default settings
rem (a line at a time: Wine's cmd does not redirect a block)
:ini
set "FILE=%~1"
>"%FILE%" echo ; Behaviour of the reference peer, one section per peer.
>>"%FILE%" echo ;   start_delay_ms  wait this long before reporting started
>>"%FILE%" echo ;   ack_start       no: never report started (it still runs)
>>"%FILE%" echo ;   stop_delay_ms   wait this long after a stop request
>>"%FILE%" echo ;   ack_stop        no: end on a stop request without acknowledging
>>"%FILE%" echo ;   command         a program and its arguments to run as the peer's work
>>"%FILE%" echo ;   ready           started (at once) or event (it sets MOXPEER_READY_EVENT)
>>"%FILE%" echo ;   output          a file that collects the program's output
if not exist "%FILE%" (
  echo make-demo.cmd: cannot write %FILE% 1>&2
  set FAILED=1
  exit /b 0
)
:section
shift
if "%~1"=="" exit /b 0
>>"%FILE%" echo.
>>"%FILE%" echo [%~1]
>>"%FILE%" echo start_delay_ms = 0
>>"%FILE%" echo ack_start = yes
>>"%FILE%" echo stop_delay_ms = 0
>>"%FILE%" echo ack_stop = yes
>>"%FILE%" echo ; command = ping -n 3600 127.0.0.1
goto section
