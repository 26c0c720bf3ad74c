#!/usr/bin/env python3
"""Writes third-party-notices.txt: the open-source packages that the program
and its page are made of, grouped by license text.

    python3 tools/make_notices.py --ui UI_DIR --out FILE [--package NAME VERSION LICENSE FILE]...

The page's packages are the production dependencies in UI_DIR's
package-lock.json (read from UI_DIR/node_modules); the core's are the Debian
library packages it links, with their copyright files, and each package
named with --package (its license text in FILE), such as the WebView2 SDK
of the Windows build.
"""
import argparse
import glob
import json
import os
import subprocess

SEPARATOR = "=" * 78

# The Debian packages whose libraries the program is built from.
DEBIAN_PACKAGES = [
    "libcurl4", "libarchive13", "libssl3", "libsodium23", "libbrotli1", "libplist3",
    "libgtk-3-0", "libwebkit2gtk-4.1-0", "nlohmann-json3-dev",
]

LICENSE_FILES = ("LICENSE", "LICENCE", "COPYING", "LICENSE.md", "LICENSE.txt", "LICENCE.md", "license", "license.md")


def page_packages(ui):
    lock_path = os.path.join(ui, "package-lock.json")
    if not os.path.exists(lock_path):
        return []
    with open(lock_path, encoding="utf-8") as f:
        lock = json.load(f)
    out = []
    for path, info in sorted(lock.get("packages", {}).items()):
        if not path or info.get("dev") or info.get("devOptional") or info.get("optional"):
            continue
        folder = os.path.join(ui, path)
        name = path.split("node_modules/")[-1]
        version = info.get("version", "")
        lic = info.get("license", "")
        text = None
        for cand in LICENSE_FILES:
            p = os.path.join(folder, cand)
            if os.path.isfile(p):
                with open(p, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                break
        out.append((name, version, lic if isinstance(lic, str) else str(lic), text))
    return out


def debian_packages():
    out = []
    for pkg in DEBIAN_PACKAGES:
        copyright_file = None
        for cand in glob.glob(f"/usr/share/doc/{pkg}*/copyright"):
            copyright_file = cand
            break
        if copyright_file is None:
            continue
        try:
            version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True,
                                     text=True, check=False).stdout.strip()
        except OSError:
            version = ""
        with open(copyright_file, encoding="utf-8", errors="replace") as f:
            text = f.read()
        lic = ""
        for line in text.splitlines():
            if line.startswith("License:"):
                lic = line[len("License:"):].strip()
                break
        out.append((pkg, version or "unknown", lic or "see license text", text))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ui", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--package", nargs=4, action="append", default=[],
                    metavar=("NAME", "VERSION", "LICENSE", "FILE"))
    args = ap.parse_args()

    packages = debian_packages() + page_packages(args.ui)
    for name, version, lic, path in args.package:
        with open(path, encoding="utf-8", errors="replace") as f:
            packages.append((name, version, lic, f.read()))
    blocks = {}
    order = []
    bare = []
    for name, version, lic, text in packages:
        line = f"{name} {version} ({lic})"
        if text is None:
            bare.append(line)
            continue
        key = text.replace("\r\n", "\n").strip("\n")
        if key not in blocks:
            blocks[key] = []
            order.append(key)
        blocks[key].append(line)

    parts = [
        "Quelm Sadrin Plugins includes the open-source software listed below. Each package is used\n"
        "under the license shown with it. The source code of every package can be obtained from\n"
        "its project or distribution at the version listed.\n\n"
    ]
    for key in order:
        parts.append(SEPARATOR + "\n" + "\n".join(blocks[key]) + "\n" + SEPARATOR + "\n\n" + key + "\n\n")
    if bare:
        parts.append(SEPARATOR + "\n"
                     "The following packages ship no license file. They are used under the license\n"
                     "named, whose text appears above.\n" + SEPARATOR + "\n\n" + "\n".join(bare) + "\n")
    text = "".join(parts)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    if os.path.exists(args.out):
        with open(args.out, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
