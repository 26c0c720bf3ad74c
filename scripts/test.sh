#!/usr/bin/env bash
# Fresh Debian 12 machine: installs what the project needs, builds it and
# runs every test (native tests, then again under ASan+UBSan, then the page).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The layers of the source tree (a few seconds; fails before any build).
python3 tools/check_layers.py
JOBS="$(nproc)"

# The Release configuration, as a packager builds it, with warnings as errors.
scripts/build.sh build -DQSP_WERROR=ON -DCMAKE_BUILD_TYPE=Release
(cd build && ctest --output-on-failure -j "$JOBS")

scripts/build.sh build-asan -DQSP_WERROR=ON -DQSP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$JOBS")

if [ -f ui/package.json ]; then
  (cd ui && npm test)
fi

# The Windows platform layer: cross-built and its unit tests run under wine.
scripts/windows-check.sh build-windows
