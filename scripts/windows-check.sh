#!/usr/bin/env bash
# The Windows build, checked under wine: the Windows libraries (made or
# reused by scripts/windows-deps.sh), the cross build of the core, the
# headless driver, the program with its WebView2 window and every test
# program with MinGW-w64 (Release, warnings as errors), then every test_*.exe
# of it under wine (the window tests, and the program's tests with the
# stand-in of WebView2, each in a wine prefix of their own whose desktop is
# an X server of ours, Xvfb), and last, when the native build has it, the
# native test program that drives the Windows headless driver
# (test_tools_windows).
#   scripts/windows-check.sh [BUILD_DIR [NATIVE_BUILD_DIR]]
# BUILD_DIR (default build-windows) gets the cross build and its wine prefix;
# NATIVE_BUILD_DIR (default build) is a native build, for qsp-embed-assets
# and test_tools_windows. The test programs run side by side, each in its
# own sandbox; QSP_WINE_SERIAL=1 runs them one after another, and
# QSP_WINE_SUITES (names, e.g. "test_net test_tools_windows") runs only the
# test programs it names. A test program that crashes ends at once with
# the exception's code as its status (no debugger starts) and says where it
# crashed in its log, which is printed as for any failure. Each part's
# time is printed, and appended as "<part>|<seconds>|<status>" lines to the
# file QSP_TIMES_FILE names, when it names one. Exits non-zero when anything
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="$(realpath -m "${1:-build-windows}")"
NATIVE="$(realpath -m "${2:-build}")"
JOBS="${QSP_JOBS:-$(nproc)}"
# A test program that runs longer than this is stopped and counts as failed.
SUITE_TIMEOUT="${QSP_WINE_TIMEOUT:-900}"

log() { echo "windows-check: $*"; }
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# The part running now, recorded when it ends (or fails: see the trap).
PART="" PART_START=""
part() {
  PART="$1" PART_START="$(now)"
  log "$PART ..."
}
part_done() {
  local status="${1:-ok}" took
  took="$(seconds_since "$PART_START")"
  log "$PART: $status, $took s"
  if [ -n "${QSP_TIMES_FILE:-}" ]; then echo "$PART|$took|$status" >>"$QSP_TIMES_FILE"; fi
  PART=""
}

WINE="$(command -v wine64 || echo /usr/lib/wine/wine64)"
WINESERVER="$(command -v wineserver || command -v wineserver64 || echo /usr/lib/wine/wineserver)"
WINE_STARTED=0
XVFB_PIDS=()
finish() {
  local rc=$? pid
  if [ -n "$PART" ]; then part_done failed; fi
  if [ "$WINE_STARTED" = 1 ]; then
    "$WINESERVER" -k >/dev/null 2>&1 || true
    WINEPREFIX="$WINDOW_PREFIX" "$WINESERVER" -k >/dev/null 2>&1 || true
    WINEPREFIX="$WEBVIEW2_PREFIX" "$WINESERVER" -k >/dev/null 2>&1 || true
  fi
  for pid in "${XVFB_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  exit "$rc"
}
trap finish EXIT

# The test programs that open windows. They run in a prefix of their own
# whose desktop is our X server: no other test program meets a display (a
# system dialog there would wait for a click that never comes), and what the
# window tests change in the user's settings (the display's dpi, the app
# mode) reaches no other.
WINDOW_SUITES=" test_shell_windows "
WINDOW_PREFIX="$OUT/wineprefix-window"
# The shipped program with the stand-in of WebView2: a prefix and an X
# server of its own again, so that nothing the window tests change (dpi, app
# mode, focus) reaches it, and no other copy of the program (one identifier,
# one running instance) runs beside it.
WEBVIEW2_SUITES=" test_shell_windows_webview2 "
WEBVIEW2_PREFIX="$OUT/wineprefix-webview2"

# No debugger in a prefix: a program that crashes ends at once, its status
# the exception's code (5 for an access violation), after wine's line that
# names the address. Wine's own (winedbg --auto) ends it with status 0 or 5
# as it happens, and where a display is, the dialog it shows waits for a
# click until the suite's time limit. An empty command starts nothing.
no_debugger() {
  local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
  env "$@" "$WINE" reg add "$key" /v Debugger /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1
  env "$@" "$WINE" reg add "$key" /v Auto /t REG_SZ /d 1 /f </dev/null >/dev/null 2>&1
}

# Whether the test program of this name runs (QSP_WINE_SUITES names them,
# or every one runs).
chosen() {
  [ -z "${QSP_WINE_SUITES:-}" ] && return 0
  case " $QSP_WINE_SUITES " in *" $1 "*) return 0 ;; esac
  return 1
}

# An X server of our own on a free display, large enough for a window at
# 150 % of its size; DISPLAY_NUMBER names it once it is up.
DISPLAY_NUMBER=""
start_display() {
  local number_file="$OUT/xvfb-display-$1" waited=0 pid
  rm -f "$number_file"
  Xvfb -displayfd 3 -screen 0 2560x1600x24 -nolisten tcp 3>"$number_file" </dev/null >/dev/null 2>&1 &
  pid=$!
  XVFB_PIDS+=("$pid")
  while [ ! -s "$number_file" ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$waited" -ge 600 ]; then
      log "Xvfb did not start" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  DISPLAY_NUMBER="$(head -n 1 "$number_file")"
}

# --- the Windows libraries -------------------------------------------------------

part "Windows deps"
scripts/windows-deps.sh
# The WebView2 SDK (headers and loader DLL of the window).
if [ -z "${QSP_WEBVIEW2_SDK:-}" ]; then
  DOTNET_DEPS="$(scripts/dotnet-deps.sh --env)"
  eval "$DOTNET_DEPS"
fi
part_done

# --- the cross build ------------------------------------------------------------

part "Windows build"
EMBED="$NATIVE/qsp-embed-assets"
if [ ! -x "$EMBED" ]; then
  if [ -f "$NATIVE/CMakeCache.txt" ]; then
    cmake --build "$NATIVE" -j "$JOBS" --target qsp-embed-assets
  else
    log "no native build in $NATIVE (for qsp-embed-assets): build it first, scripts/build.sh $NATIVE" >&2
    exit 1
  fi
fi
GENERATOR=()
if command -v ninja >/dev/null 2>&1; then GENERATOR=(-G Ninja); fi
cmake -S . -B "$OUT" "${GENERATOR[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQSP_TESTS=ON -DQSP_WERROR=ON -DQSP_HOST_EMBED_ASSETS="$EMBED" \
  -DQSP_WEBVIEW2_SDK="$QSP_WEBVIEW2_SDK"
cmake --build "$OUT" -j "$JOBS"
part_done

# --- the test programs under wine ----------------------------------------------
#
# wine in a prefix of its own inside the build folder (and the window tests
# in theirs, on our X server), with a home and temporary folders of its own;
# its services started (and the prefixes made or updated) first, so that no
# test waits on them, and stopped at the end.

part "Wine suites"
# WINDOW_VARS and WEBVIEW2_VARS: the environments of those test programs.
start_display window
WINDOW_VARS=("WINEPREFIX=$WINDOW_PREFIX" "DISPLAY=:$DISPLAY_NUMBER")
start_display webview2
WEBVIEW2_VARS=("WINEPREFIX=$WEBVIEW2_PREFIX" "DISPLAY=:$DISPLAY_NUMBER")
export WINEPREFIX="$OUT/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
export HOME="$OUT/home" XDG_RUNTIME_DIR="$OUT/runtime" TMPDIR="$OUT/tmp"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$WINEPREFIX" "$WINDOW_PREFIX" "$WEBVIEW2_PREFIX"
chmod 700 "$XDG_RUNTIME_DIR"
WINE_STARTED=1
"$WINESERVER" -p >/dev/null 2>&1
"$WINE" wineboot </dev/null >/dev/null 2>&1 || true
no_debugger
env "${WINDOW_VARS[@]}" "$WINESERVER" -p >/dev/null 2>&1
env "${WINDOW_VARS[@]}" "$WINE" wineboot </dev/null >/dev/null 2>&1 || true
no_debugger "${WINDOW_VARS[@]}"
env "${WEBVIEW2_VARS[@]}" "$WINESERVER" -p >/dev/null 2>&1
env "${WEBVIEW2_VARS[@]}" "$WINE" wineboot </dev/null >/dev/null 2>&1 || true
no_debugger "${WEBVIEW2_VARS[@]}"
# Each test program's sandbox is a profile folder of its own in the prefix
# (tests/support/test_env.cpp); one that ended abruptly left its folder.
rm -rf "$WINEPREFIX/drive_c/users/qsp-test-"* "$WINDOW_PREFIX/drive_c/users/qsp-test-"* \
  "$WEBVIEW2_PREFIX/drive_c/users/qsp-test-"*

LOGS="$OUT/test-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
shopt -s nullglob
SUITES=()
for exe in "$OUT"/test_*.exe; do
  if chosen "$(basename "$exe" .exe)"; then SUITES+=("$exe"); fi
done
shopt -u nullglob
if [ ${#SUITES[@]} -eq 0 ] && [ -z "${QSP_WINE_SUITES:-}" ]; then
  log "no test programs in $OUT" >&2
  exit 1
fi

# Runs one test program; its output goes to $LOGS/<name>.log, and its exit
# status and time to $LOGS/<name>.result.
run_suite() {
  local exe="$1" name start rc=0 vars=()
  name="$(basename "$exe" .exe)"
  case "$WINDOW_SUITES" in *" $name "*) vars=("${WINDOW_VARS[@]}") ;; esac
  case "$WEBVIEW2_SUITES" in *" $name "*) vars=("${WEBVIEW2_VARS[@]}") ;; esac
  start="$(now)"
  timeout -k 10 "$SUITE_TIMEOUT" env "${vars[@]}" "$WINE" "$exe" </dev/null >"$LOGS/$name.log" 2>&1 || rc=$?
  echo "$rc $(seconds_since "$start")" >"$LOGS/$name.result"
}

if [ "${QSP_WINE_SERIAL:-0}" = 1 ]; then
  for exe in "${SUITES[@]}"; do run_suite "$exe"; done
else
  running=()
  for exe in "${SUITES[@]}"; do
    run_suite "$exe" &
    running+=($!)
  done
  # The test programs only: the X server runs on in the background.
  if [ ${#running[@]} -gt 0 ]; then wait "${running[@]}"; fi
fi

failed=()
for exe in "${SUITES[@]}"; do
  name="$(basename "$exe" .exe)"
  read -r rc took <"$LOGS/$name.result"
  passed="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$LOGS/$name.log" | tail -n 1)"
  skipped="$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$LOGS/$name.log" | tail -n 1)"
  counts="${passed:-0} passed, ${skipped:-0} skipped"
  if [ "$rc" = 0 ]; then
    printf '  %-28s ok      %7s s  (%s)\n' "$name" "$took" "$counts"
  else
    case "$rc" in 124 | 137) what="timed out" ;; *) what="FAILED" ;; esac
    if grep -qE '^(\*\*\* the test program crashed|wine: Unhandled)' "$LOGS/$name.log"; then what="CRASHED"; fi
    printf '  %-28s %-7s %7s s  (%s; exit status %s)\n' "$name" "$what" "$took" "$counts" "$rc"
    failed+=("$name")
  fi
done
for name in "${failed[@]}"; do
  echo "----- $name ($LOGS/$name.log) -----"
  cat "$LOGS/$name.log"
done
# What a sandbox could not remove (folders the tests locked down) goes too:
# the prefixes keep only the user that wineboot made.
rm -rf "$WINEPREFIX/drive_c/users/qsp-test-"* "$WINDOW_PREFIX/drive_c/users/qsp-test-"* \
  "$WEBVIEW2_PREFIX/drive_c/users/qsp-test-"*
if [ ${#failed[@]} -gt 0 ]; then
  part_done failed
else
  part_done
fi

# --- the Windows headless driver, driven by a native test ------------------------

if ! chosen test_tools_windows; then
  :
elif [ -x "$NATIVE/test_tools_windows" ]; then
  part "Windows driver test"
  driver_rc=0
  # wine's user is this account (USER, else the account's name).
  USER="${USER:-$(id -un)}" QSP_WINDOWS_INVOKE="$OUT/qsp-invoke.exe" "$NATIVE/test_tools_windows" </dev/null ||
    driver_rc=$?
  if [ "$driver_rc" = 0 ]; then
    part_done
  else
    part_done failed
    failed+=(test_tools_windows)
  fi
else
  log "no $NATIVE/test_tools_windows: the Windows headless driver is not driven"
fi

if [ ${#failed[@]} -gt 0 ]; then
  log "failed: ${failed[*]}" >&2
  exit 1
fi
log "every Windows test passed"
