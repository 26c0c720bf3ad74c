#!/usr/bin/env bash
# Fresh Debian 12 machine with a display: installs what the program needs,
# builds it and starts it on the demo catalog that the repository carries.
# The program runs in a private data folder (QSP_DEMO_DIR, or a new
# temporary folder), so no real settings are touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: set DISPLAY (or run under xvfb-run) to open the window." >&2
  exit 1
fi

DEMO_DIR="${QSP_DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/qsp-demo-XXXXXX")}"
mkdir -p "$DEMO_DIR/data/Quelm Sadrin Plugins" "$DEMO_DIR/config" "$DEMO_DIR/cache" "$DEMO_DIR/runtime"
chmod 700 "$DEMO_DIR/runtime"
SETTINGS="$DEMO_DIR/data/Quelm Sadrin Plugins/settings.json"
# The demo catalog names a Windows plugin folder; its copy in the demo folder
# installs into "$DEMO_DIR/OFX/Plugins" instead, so every action works here.
rm -rf "$DEMO_DIR/catalog"
cp -r demo/catalog "$DEMO_DIR/catalog"
mkdir -p "$DEMO_DIR/OFX/Plugins"
python3 - "$DEMO_DIR/catalog/manifests" "$DEMO_DIR/OFX/Plugins" <<'PY'
import json, os, sys
folder, plugins = sys.argv[1], sys.argv[2]
for name in os.listdir(folder):
    path = os.path.join(folder, name)
    with open(path, encoding="utf-8") as f:
        manifest = json.load(f)
    for package in manifest.get("platforms", []):
        package["installPath"] = plugins
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps(manifest, indent=2))
PY
if [ ! -f "$SETTINGS" ]; then
  python3 - "$SETTINGS" "$DEMO_DIR/catalog/index.json" <<'PY'
import json, sys
settings = {"catalogUrl": sys.argv[2], "channel": "stable", "theme": "system", "developerMode": True}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write(json.dumps(settings, indent=2))
PY
fi
echo "Plugin folder: $DEMO_DIR/OFX/Plugins"
echo "Data folder: $DEMO_DIR/data/Quelm Sadrin Plugins"
# A relative Wayland socket name is found in the runtime folder, which moves.
if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ] && [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
fi
export XDG_DATA_HOME="$DEMO_DIR/data" XDG_CONFIG_HOME="$DEMO_DIR/config" \
  XDG_CACHE_HOME="$DEMO_DIR/cache" XDG_RUNTIME_DIR="$DEMO_DIR/runtime"
exec build/quelm-sadrin-plugins
