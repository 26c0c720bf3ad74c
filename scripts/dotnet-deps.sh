#!/usr/bin/env bash
# Fetches the two packages that come through the machine's .NET SDK, each
# pinned to one version and checked against its recorded hash, into a
# folder outside the repository that is reused while the versions are
# unchanged:
#   - PowerShell 7 (a .NET tool), which runs the elevated worker's scripts
#     in the tests;
#   - the WebView2 SDK (tools/webview2-sdk, restored in locked mode against
#     its packages.lock.json): the headers and the x64 WebView2Loader.dll
#     of the Windows window.
#
#   scripts/dotnet-deps.sh [--env] [PREFIX]
#
# PREFIX (or QSP_DOTNET_DEPS) is where they go; by default
# ${XDG_CACHE_HOME:-$HOME/.cache}/qsp-dotnet-deps. With --env the script
# only prints, once both are in place, the lines QSP_PWSH=<pwsh> and
# QSP_WEBVIEW2_SDK=<the SDK's build/native folder> for the test scripts.
# Without the .NET SDK (dotnet on PATH) it stops with a message saying so.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
ENV_ONLY=0 PREFIX_ARG=""
for arg in "$@"; do
  case "$arg" in
    --env) ENV_ONLY=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "dotnet-deps: unknown option $arg" >&2; exit 2 ;;
    *) PREFIX_ARG="$arg" ;;
  esac
done
HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
PREFIX="$(realpath -m "${PREFIX_ARG:-${QSP_DOTNET_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/qsp-dotnet-deps}}")"
case "$PREFIX/" in
  "$REPO"/*) echo "dotnet-deps: the prefix must lie outside the repository: $PREFIX" >&2; exit 2 ;;
esac

POWERSHELL_VERSION=7.6.9
# SHA-512 (base64) of the PowerShell tool package as the SDK stores it.
POWERSHELL_SHA512="O3wOubVPYI1WqraiDIKHouPFK4sb6HxLnmk0BPvW0ANLNGiBk40ASUrCDD36WiKyTcQp6CTq7312qI3vwffzJg=="
SDK_PROJECT="$REPO/tools/webview2-sdk"
WEBVIEW2_VERSION="$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\[\([^]]*\)\]".*/\1/p' \
  "$SDK_PROJECT/webview2-sdk.csproj")"

PWSH_DIR="$PREFIX/powershell-$POWERSHELL_VERSION"
PWSH="$PWSH_DIR/pwsh"
PACKAGES="$PREFIX/packages"
SDK="$PACKAGES/microsoft.web.webview2/$WEBVIEW2_VERSION/build/native"

log() { echo "dotnet-deps: $*" >&2; }

if ! command -v dotnet >/dev/null 2>&1; then
  cat >&2 <<'TXT'
dotnet-deps: the .NET SDK is missing (no "dotnet" on PATH).
The tests need it for two pinned NuGet packages: PowerShell 7, which runs the
elevated worker's scripts, and the WebView2 SDK of the Windows window.
Install the .NET SDK (10 or later) and run the command again.
TXT
  exit 1
fi
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1

# --- PowerShell 7 ----------------------------------------------------------------

pwsh_package() { echo "$PWSH_DIR/.store/powershell/$POWERSHELL_VERSION/powershell/$POWERSHELL_VERSION/powershell.$POWERSHELL_VERSION.nupkg"; }
pwsh_verified() {
  [ -x "$PWSH" ] && [ -f "$(pwsh_package)" ] &&
    [ "$(openssl dgst -sha512 -binary "$(pwsh_package)" | base64 -w0)" = "$POWERSHELL_SHA512" ]
}
if ! pwsh_verified; then
  log "installing PowerShell $POWERSHELL_VERSION into $PWSH_DIR"
  rm -rf "$PWSH_DIR"
  mkdir -p "$PREFIX"
  dotnet tool install PowerShell --version "$POWERSHELL_VERSION" --tool-path "$PWSH_DIR" >&2
  if ! pwsh_verified; then
    log "the PowerShell $POWERSHELL_VERSION package does not have its recorded SHA-512; removed"
    rm -rf "$PWSH_DIR"
    exit 1
  fi
fi

# --- the WebView2 SDK -------------------------------------------------------------

# The project is restored from a copy in the prefix, so that the repository
# gets no build folders; locked mode checks the package against the lock
# file's content hash.
STAMP="$PREFIX/webview2-sdk.restored"
STAMP_WANTED="$(cat "$SDK_PROJECT/webview2-sdk.csproj" "$SDK_PROJECT/packages.lock.json" | openssl dgst -sha256 -r | cut -d' ' -f1)"
if [ ! -f "$SDK/include/WebView2.h" ] || [ ! -f "$SDK/x64/WebView2Loader.dll" ] ||
   [ "$(cat "$STAMP" 2>/dev/null)" != "$STAMP_WANTED" ]; then
  log "restoring the WebView2 SDK $WEBVIEW2_VERSION into $PACKAGES"
  rm -f "$STAMP"
  WORK="$PREFIX/webview2-sdk.project"
  rm -rf "$WORK"
  mkdir -p "$WORK"
  cp "$SDK_PROJECT/webview2-sdk.csproj" "$SDK_PROJECT/packages.lock.json" "$WORK/"
  dotnet restore "$WORK/webview2-sdk.csproj" --locked-mode --packages "$PACKAGES" >&2
  for f in include/WebView2.h include/WebView2EnvironmentOptions.h x64/WebView2Loader.dll; do
    if [ ! -f "$SDK/$f" ]; then
      log "the WebView2 SDK $WEBVIEW2_VERSION has no $f"
      exit 1
    fi
  done
  echo "$STAMP_WANTED" >"$STAMP"
fi

if [ "$ENV_ONLY" = 1 ]; then
  echo "QSP_PWSH=$PWSH"
  echo "QSP_WEBVIEW2_SDK=$SDK"
else
  log "PowerShell $POWERSHELL_VERSION: $PWSH"
  log "WebView2 SDK $WEBVIEW2_VERSION: $SDK"
fi
