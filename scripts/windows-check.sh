#!/usr/bin/env bash
# Cross-builds the Windows platform layer (src/platform/windows and what it
# stands on) with MinGW-w64 and runs its unit tests (tests/platform/windows)
# under wine. The WebView2 window backend is not part of this build.
#   scripts/windows-check.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="$(realpath -m "${1:-build-windows}")"
CXX=x86_64-w64-mingw32-g++-posix
GTEST=/usr/src/googletest
mkdir -p "$OUT/include" "$OUT/obj"
ln -sfn /usr/include/nlohmann "$OUT/include/nlohmann"

COMMON=(-std=c++20 -O1 -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00
  -isystem "$OUT/include" -isystem "$GTEST/googletest/include" -isystem "$GTEST/googlemock/include")
if [ ! -f "$OUT/obj/gtest-all.o" ]; then
  $CXX "${COMMON[@]}" -I"$GTEST/googletest" -c "$GTEST/googletest/src/gtest-all.cc" -o "$OUT/obj/gtest-all.o"
  $CXX "${COMMON[@]}" -I"$GTEST/googletest" -c "$GTEST/googletest/src/gtest_main.cc" -o "$OUT/obj/gtest_main.o"
fi

shopt -s nullglob
SOURCES=(src/base/error.cpp src/platform/*.cpp src/platform/windows/*.cpp)
TESTS=(tests/platform/windows/*_test.cpp)
if [ ${#TESTS[@]} -eq 0 ]; then
  echo "windows-check: no tests"
  exit 0
fi
$CXX "${COMMON[@]}" -Wall -Wextra -Werror -Isrc -Itests "${SOURCES[@]}" "${TESTS[@]}" \
  "$OUT/obj/gtest-all.o" "$OUT/obj/gtest_main.o" \
  -static -static-libgcc -static-libstdc++ -lshell32 -lole32 -luuid -luser32 -ladvapi32 -lbcrypt \
  -o "$OUT/test_platform_windows.exe"

# wine in a prefix of its own; its services started first so the test run
# does not hang on inherited pipes, and stopped afterwards.
export WINEPREFIX="$OUT/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
export HOME="$OUT/home" XDG_RUNTIME_DIR="$OUT/runtime" TMPDIR="$OUT/tmp"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$WINEPREFIX"
chmod 700 "$XDG_RUNTIME_DIR"
WINE="$(command -v wine64 || echo /usr/lib/wine/wine64)"
WINESERVER="$(command -v wineserver || command -v wineserver64 || echo /usr/lib/wine/wineserver64)"
"$WINESERVER" -p >/dev/null 2>&1
"$WINE" wineboot >/dev/null 2>&1 || true
status=0
"$WINE" "$OUT/test_platform_windows.exe" </dev/null || status=$?
"$WINESERVER" -k >/dev/null 2>&1 || true
exit $status
