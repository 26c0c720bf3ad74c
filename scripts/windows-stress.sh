#!/usr/bin/env bash
# Runs chosen Windows test programs many times under load, to show whether
# they pass every time: RUNS runs of each program, COPIES of them at once,
# each copy in a wine prefix and on an X server (Xvfb) of its own, beside a
# parallel build of the project in a scratch folder that starts over while
# the runs last. Counts the failures by test and prints the table.
#
#   scripts/windows-stress.sh [-n RUNS] [-k COPIES] [-j LOAD_JOBS] [-t SECONDS]
#                             [-o OUT] [-b BUILD_DIR] [-N NATIVE_BUILD_DIR] PROGRAM...
#
# PROGRAM names a test program of the cross build (BUILD_DIR, default
# build-windows), e.g. test_shell_windows, test_shell_windows_webview2 or
# test_net, or test_tools_windows: the native test program (of
# NATIVE_BUILD_DIR, default build) that drives the Windows headless driver
# under wine. Defaults: 30 runs, 3 copies, a build with 4 jobs (-j 0: no
# build beside the runs). The runs of all the programs are interleaved;
# with -t, no run starts after SECONDS (the table counts the runs made).
# OUT (default BUILD_DIR/stress) gets the prefixes, a log per run
# (logs/PROGRAM.RUN.log), results.txt ("PROGRAM RUN STATUS SECONDS" per run)
# and summary.txt, the table: per program the runs and the failed ones, then
# per test how many runs it failed in. A test counts once per run in which
# gtest reports it failed; a run that ended without its summary (a crash, a
# hang stopped after QSP_WINE_TIMEOUT seconds, default 900) counts for the
# test that was running, marked as such. Exits non-zero when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$(pwd)"

RUNS=30 COPIES=3 LOAD_JOBS=4 LIMIT=0 OUT_ARG="" BUILD="build-windows" NATIVE="build"
while getopts "n:k:j:t:o:b:N:h" opt; do
  case "$opt" in
    n) RUNS="$OPTARG" ;;
    k) COPIES="$OPTARG" ;;
    j) LOAD_JOBS="$OPTARG" ;;
    t) LIMIT="$OPTARG" ;;
    o) OUT_ARG="$OPTARG" ;;
    b) BUILD="$OPTARG" ;;
    N) NATIVE="$OPTARG" ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
PROGRAMS=("$@")
if [ ${#PROGRAMS[@]} -eq 0 ]; then
  echo "windows-stress: name the test programs to run (see --help)" >&2
  exit 2
fi
BUILD="$(realpath -m "$BUILD")"
NATIVE="$(realpath -m "$NATIVE")"
OUT="$(realpath -m "${OUT_ARG:-$BUILD/stress}")"
TIMEOUT="${QSP_WINE_TIMEOUT:-900}"
WINE="$(command -v wine64 || echo /usr/lib/wine/wine64)"
WINESERVER="$(command -v wineserver || command -v wineserver64 || echo /usr/lib/wine/wineserver)"

for p in "${PROGRAMS[@]}"; do
  if [ "$p" = test_tools_windows ]; then
    [ -x "$NATIVE/test_tools_windows" ] || { echo "windows-stress: no $NATIVE/test_tools_windows" >&2; exit 2; }
    [ -f "$BUILD/qsp-invoke.exe" ] || { echo "windows-stress: no $BUILD/qsp-invoke.exe" >&2; exit 2; }
  else
    [ -f "$BUILD/$p.exe" ] || { echo "windows-stress: no $BUILD/$p.exe" >&2; exit 2; }
  fi
done

log() { echo "windows-stress: $*"; }
now() { date +%s.%N; }

rm -rf "$OUT/logs" "$OUT/results.txt" "$OUT/summary.txt"
mkdir -p "$OUT/logs"
: >"$OUT/results.txt"

# --- what ends with the script ---------------------------------------------------

XVFB_PIDS=() LOAD_PID="" PREFIXES_FILE="$OUT/prefixes"
: >"$PREFIXES_FILE"
finish() {
  local rc=$? pid prefix
  if [ -n "$LOAD_PID" ]; then kill -- "-$LOAD_PID" 2>/dev/null || true; fi
  while read -r prefix; do
    WINEPREFIX="$prefix" "$WINESERVER" -k >/dev/null 2>&1 || true
  done <"$PREFIXES_FILE"
  for pid in "${XVFB_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  exit "$rc"
}
trap finish EXIT

# --- the build beside the runs -----------------------------------------------------

if [ "$LOAD_JOBS" -gt 0 ]; then
  LOAD_DIR="$OUT/load-build"
  GENERATOR=()
  if command -v ninja >/dev/null 2>&1; then GENERATOR=(-G Ninja); fi
  log "configuring the build beside the runs in $LOAD_DIR"
  cmake -S "$REPO" -B "$LOAD_DIR" "${GENERATOR[@]}" -DCMAKE_BUILD_TYPE=Release >"$OUT/load-build.log" 2>&1
  # In a session of its own, so that the whole build ends with the script.
  setsid bash -c 'while :; do cmake --build "$1" -j "$2" --clean-first >/dev/null 2>&1 || sleep 1; done' \
    load "$LOAD_DIR" "$LOAD_JOBS" </dev/null >/dev/null 2>&1 &
  LOAD_PID=$!
  log "building with $LOAD_JOBS jobs beside the runs (process group $LOAD_PID)"
fi

# --- the copies ---------------------------------------------------------------------

# An X server on a free display for each copy.
DISPLAYS=()
for ((slot = 0; slot < COPIES; slot++)); do
  number_file="$OUT/xvfb-display-$slot"
  rm -f "$number_file"
  Xvfb -displayfd 3 -screen 0 2560x1600x24 -nolisten tcp 3>"$number_file" </dev/null >/dev/null 2>&1 &
  XVFB_PIDS+=($!)
  waited=0
  while [ ! -s "$number_file" ]; do
    if [ "$waited" -ge 600 ]; then
      log "Xvfb did not start" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  DISPLAYS+=("$(head -n 1 "$number_file")")
done

# The prefix of one program in one copy, made (and the debugger turned off,
# as scripts/windows-check.sh does) at its first use: what a program
# changes in its user's settings reaches neither another program nor
# another copy.
prepare_prefix() {
  local prefix="$1" key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
  if [ ! -f "$prefix/.ready" ]; then
    mkdir -p "$prefix"
    echo "$prefix" >>"$PREFIXES_FILE"
    WINEPREFIX="$prefix" "$WINESERVER" -p >/dev/null 2>&1 || true
    WINEPREFIX="$prefix" "$WINE" wineboot </dev/null >/dev/null 2>&1 || true
    WINEPREFIX="$prefix" "$WINE" reg add "$key" /v Debugger /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1 || true
    WINEPREFIX="$prefix" "$WINE" reg add "$key" /v Auto /t REG_SZ /d 1 /f </dev/null >/dev/null 2>&1 || true
    touch "$prefix/.ready"
  fi
}

# One run of one program in copy `slot`.
run_one() {
  local slot="$1" program="$2" run="$3" home prefix start rc=0 took vars
  home="$OUT/copy-$slot"
  prefix="$home/prefix-$program"
  prepare_prefix "$prefix"
  mkdir -p "$home/home" "$home/runtime" "$home/tmp"
  chmod 700 "$home/runtime"
  vars=("WINEPREFIX=$prefix" "HOME=$home/home" "XDG_RUNTIME_DIR=$home/runtime" "TMPDIR=$home/tmp"
    "WINEDEBUG=-all" "WINEDLLOVERRIDES=winemenubuilder.exe=d")
  case "$program" in
    test_shell_windows | test_shell_windows_webview2) vars+=("DISPLAY=:${DISPLAYS[$slot]}") ;;
  esac
  start="$(now)"
  if [ "$program" = test_tools_windows ]; then
    timeout -k 10 "$TIMEOUT" env -u DISPLAY "${vars[@]}" "USER=${USER:-$(id -un)}" \
      "QSP_WINDOWS_INVOKE=$BUILD/qsp-invoke.exe" "$NATIVE/test_tools_windows" \
      </dev/null >"$OUT/logs/$program.$run.log" 2>&1 || rc=$?
  else
    timeout -k 10 "$TIMEOUT" env -u DISPLAY "${vars[@]}" "$WINE" "$BUILD/$program.exe" \
      </dev/null >"$OUT/logs/$program.$run.log" 2>&1 || rc=$?
  fi
  took="$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }')"
  rm -rf "$prefix/drive_c/users/qsp-test-"*
  echo "$program $run $rc $took" >>"$OUT/results.txt"
  if [ "$rc" = 0 ]; then
    log "copy $slot: $program run $run ok, $took s"
  else
    log "copy $slot: $program run $run FAILED (status $rc), $took s"
  fi
}

# The runs, interleaved by program, dealt out to the copies in turn.
ITEMS=()
for ((run = 1; run <= RUNS; run++)); do
  for p in "${PROGRAMS[@]}"; do ITEMS+=("$p $run"); done
done
log "${#ITEMS[@]} runs of ${PROGRAMS[*]}, $COPIES at once"
STARTED="$(now)"
UNTIL=$(($(date +%s) + LIMIT))
workers=()
for ((slot = 0; slot < COPIES; slot++)); do
  (
    for ((i = slot; i < ${#ITEMS[@]}; i += COPIES)); do
      if [ "$LIMIT" -gt 0 ] && [ "$(date +%s)" -ge "$UNTIL" ]; then break; fi
      read -r program run <<<"${ITEMS[$i]}"
      run_one "$slot" "$program" "$run"
    done
  ) &
  workers+=($!)
done
wait "${workers[@]}" || true

# --- the counts ---------------------------------------------------------------------

# The tests that failed in one run's log, one a line: gtest's "[  FAILED  ]"
# lines, and, for a run that ended with a failure status, the test that was
# running when it ended (a crash or a stop at the time limit) marked so.
failed_tests() {
  local logfile="$1" rc="$2"
  awk -v rc="$rc" '
    { sub(/\r$/, "") }
    /^\[ RUN      \] / { running = $4 }
    /^\[       OK \] / || /^\[  SKIPPED \] [A-Za-z]/ { if ($4 == running) running = "" }
    /^\[  FAILED  \] [A-Za-z_0-9\/]+\.[A-Za-z_0-9\/]+/ {
      name = $4; sub(/,$/, "", name)
      if (name == running) running = ""
      failed[name] = 1
    }
    END {
      for (n in failed) print n
      if (rc != 0 && running != "") {
        if (rc == 124 || rc == 137) print running " (stopped at the time limit)"
        else print running " (the program ended in it, status " rc ")"
      } else if (rc != 0 && length(failed) == 0) {
        print "(the program, status " rc ", outside any test)"
      }
    }' "$logfile"
}

{
  echo "Runs: $RUNS of each program asked$([ "$LIMIT" -gt 0 ] && echo ", none started after $LIMIT s"), $COPIES at once, build beside: $([ "$LOAD_JOBS" -gt 0 ] && echo "$LOAD_JOBS jobs" || echo none)"
  echo "Cross build: $BUILD; native build: $NATIVE; took $(awk -v a="$STARTED" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }') s"
  echo
  for p in "${PROGRAMS[@]}"; do
    total="$(awk -v p="$p" '$1 == p' "$OUT/results.txt" | wc -l)"
    bad="$(awk -v p="$p" '$1 == p && $3 != 0' "$OUT/results.txt" | wc -l)"
    echo "$p: $bad of $total runs failed"
    awk -v p="$p" '$1 == p && $3 != 0 { print $2, $3 }' "$OUT/results.txt" | while read -r run rc; do
      failed_tests "$OUT/logs/$p.$run.log" "$rc"
    done | sort | uniq -c | sort -rn | sed 's/^/    /'
  done
} | tee "$OUT/summary.txt"

if awk '$3 != 0 { bad = 1 } END { exit !bad }' "$OUT/results.txt"; then exit 1; fi
