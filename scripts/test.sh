#!/usr/bin/env bash
# Fresh Debian 12 machine: installs what the project needs, builds it and
# runs every test (native tests, then again under ASan+UBSan, then the page,
# then the Windows build under wine). Prints how long each part took at the
# end, also when a part fails (the script still fails then).
set -euo pipefail
cd "$(dirname "$0")/.."

# ---- the time each part took ---------------------------------------------------
#
# part NAME starts a part (and ends the one before); the table is printed on
# exit, whatever the outcome. The Windows parts come from windows-check.sh.
PART_ROWS=() PART="" PART_START=""
SCRIPT_START="$(date +%s.%N)"
TIMES_FILE="$(mktemp)"
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
part() {
  end_part ok
  PART="$1" PART_START="$(date +%s.%N)"
}
end_part() {
  if [ -n "$PART" ]; then PART_ROWS+=("$PART|$(seconds_since "$PART_START")|$1"); fi
  PART=""
}
print_times() {
  local rc=$?
  end_part "$([ "$rc" = 0 ] && echo ok || echo failed)"
  echo
  echo "Time taken:"
  local row name took status
  row_line() { printf '  %-24s %8s s%s\n' "$1" "$2" "$([ "$3" = ok ] || echo "  $3")"; }
  for row in "${PART_ROWS[@]}"; do
    IFS='|' read -r name took status <<<"$row"
    if [ "$name" = "Windows" ] && [ -s "$TIMES_FILE" ]; then
      # The Windows parts as windows-check.sh recorded them.
      while IFS='|' read -r name took status; do row_line "$name" "$took" "$status"; done <"$TIMES_FILE"
    else
      row_line "$name" "$took" "$status"
    fi
  done
  printf '  %-24s %8s s\n' "total" "$(seconds_since "$SCRIPT_START")"
  rm -f "$TIMES_FILE"
  exit "$rc"
}
trap print_times EXIT

part "install"
scripts/install-deps.sh
# PowerShell 7 and the WebView2 SDK, through the machine's .NET SDK (stops
# with a message when there is none).
DOTNET_DEPS="$(scripts/dotnet-deps.sh --env)"
eval "$DOTNET_DEPS"
export QSP_PWSH QSP_WEBVIEW2_SDK

# The layers of the source tree (a few seconds; fails before any build).
part "layers"
python3 tools/check_layers.py
JOBS="$(nproc)"

# The Release configuration, as a packager builds it, with warnings as errors.
part "Release build+tests"
scripts/build.sh build -DQSP_WERROR=ON -DCMAKE_BUILD_TYPE=Release
(cd build && ctest --output-on-failure -j "$JOBS")

part "ASan build+tests"
scripts/build.sh build-asan -DQSP_WERROR=ON -DQSP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$JOBS")

if [ -f ui/package.json ]; then
  part "page tests"
  (cd ui && npm test)
fi

# The Windows build: its libraries, the cross build of the core and its test
# programs run under wine, then the Windows headless driver driven by the
# native build's test_tools_windows.
part "Windows"
QSP_TIMES_FILE="$TIMES_FILE" scripts/windows-check.sh build-windows build
