@echo off
rem The module test on the port the K3VM-5TD window last used, from the Start menu. The
rem window keeps its port as the value "Port" (0 for COM1) under Software\R2WB_6HC, in
rem HKEY_LOCAL_MACHINE, or in HKEY_CURRENT_USER for a user who may not write there. The
rem test asks before any output pulses; the report opens in the browser afterwards.
setlocal
set "INDEX=0"
for %%h in (HKLM HKCU) do (
    for /f "tokens=3" %%v in ('reg query "%%h\Software\R2WB_6HC" /v Port 2^>nul ^| findstr /r /c:"Port  *REG_SZ"') do set "INDEX=%%v"
)
set /a COM=INDEX+1 2>nul
if not defined COM set COM=1
if %COM% LSS 1 set COM=1
if %COM% GTR 8 set COM=1
set "REPORTS=%USERPROFILE%\Documents\K3VM-5TD test reports"
if not exist "%REPORTS%" mkdir "%REPORTS%"
set "STAMP="
for /f %%t in ('powershell -NoProfile -Command "Get-Date -Format yyyyMMdd-HHmmss" 2^>nul') do set "STAMP=%%t"
if not defined STAMP set "STAMP=latest"
set "REPORT=%REPORTS%\test-COM%COM%-%STAMP%.html"
echo K3VM-5TD module test on COM%COM% (the port the window last used)
"%~dp0k3vm5td-cli.exe" test --com %COM% --report "%REPORT%"
if exist "%REPORT%" (
    echo Report: %REPORT%
    start "" "%REPORT%"
)
endlocal
