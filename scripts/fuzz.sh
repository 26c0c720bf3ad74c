#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs one of them.
#   scripts/fuzz.sh                  list the targets
#   scripts/fuzz.sh NAME [SECONDS]   fuzz NAME (default 60 s) from its seeds in
#                                    tests/fuzz/corpus/NAME; new inputs are kept
#                                    in BUILD/corpus/NAME, findings in BUILD/findings/NAME
# A target's own libFuzzer flags (such as its longest input) stand one per
# line in tests/fuzz/NAME.flags; seeds too large to keep in the repository
# are written into BUILD/seeds/NAME by tests/fuzz/NAME_seeds.py before each
# run. Extra libFuzzer flags can follow the seconds (they come after the
# target's own). QSP_FUZZ_BUILD names the build folder, anywhere (a relative
# name lies in the repository).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD="${QSP_FUZZ_BUILD:-build-fuzz}"

# clang with its sanitizer and libFuzzer runtimes: Debian's clang and
# libclang-rt-dev, installed with apt-get (through sudo when not root) when
# either is missing, as the other scripts install what they need.
PACKAGES=(clang libclang-rt-dev)
MISSING=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -qx 'install ok installed'; then
    MISSING+=("$package")
  fi
done
if [ ${#MISSING[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  echo "fuzz: installing ${MISSING[*]}"
  if ! { $SUDO apt-get update &&
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${MISSING[@]}"; }; then
    echo "fuzz: could not install ${MISSING[*]} (Debian's clang and its runtimes), which the fuzz targets need" >&2
    exit 1
  fi
fi
for compiler in clang clang++; do
  if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "fuzz: no $compiler on the PATH (Debian's clang package provides it)" >&2
    exit 1
  fi
done

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DQSP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD"
if [ $# -eq 0 ]; then
  ls "$BUILD"/fuzz_* 2>/dev/null | sed 's|.*/fuzz_||'
  exit 0
fi
NAME="$1"; SECONDS_TO_RUN="${2:-60}"; shift; shift || true
mkdir -p "$BUILD/corpus/$NAME" "$BUILD/findings/$NAME"
SEEDS=()
if [ -d "tests/fuzz/corpus/$NAME" ]; then SEEDS=("$ROOT/tests/fuzz/corpus/$NAME"); fi
if [ -f "tests/fuzz/${NAME}_seeds.py" ]; then
  rm -rf "$BUILD/seeds/$NAME"
  mkdir -p "$BUILD/seeds/$NAME"
  python3 "tests/fuzz/${NAME}_seeds.py" "$BUILD/seeds/$NAME"
  SEEDS+=("seeds/$NAME")
fi
FLAGS=()
if [ -f "tests/fuzz/$NAME.flags" ]; then
  while IFS= read -r line; do
    case "$line" in ''|'#'*) ;; *) FLAGS+=("$line") ;; esac
  done <"tests/fuzz/$NAME.flags"
fi
cd "$BUILD"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
exec "./fuzz_$NAME" -max_total_time="$SECONDS_TO_RUN" -artifact_prefix="findings/$NAME/" -print_final_stats=1 \
  ${FLAGS[@]+"${FLAGS[@]}"} "$@" "corpus/$NAME" ${SEEDS[@]+"${SEEDS[@]}"}
