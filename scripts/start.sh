#!/usr/bin/env bash
# Fresh Debian 12 machine: installs what the program needs, builds it and
# starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
exec build/qsp-invoke preferences '{}'
