#!/usr/bin/env python3
"""Checks that the source tree keeps its layers.

The folders of src/ are layers, read from the ground up:

    base, platform, state, activity, net, catalog, installer, app_update,
    app, shell, lib   (and tools/ on top of them all)

A file may include headers from its own folder and from folders before it,
never from a folder after it. Two further rules keep the operating system in
its place:

  * only src/platform and src/shell ask which system they are built for
    (#if/#ifdef on _WIN32, __linux__, __APPLE__ and the like); every other
    file is the same on every system, and the build chooses the files that
    differ;
  * the system-specific folders (platform/linux, platform/windows,
    shell/gtk, shell/windows) are included only from within src/platform
    and src/shell.

The named exceptions below are the only ones; each says why.

Exit code 0 when the tree keeps the rules, 1 with one line per breach.
"""

import pathlib
import re
import sys

LAYERS = ["base", "platform", "state", "activity", "net", "catalog", "installer",
          "app_update", "app", "shell", "lib", "tools"]

SYSTEM_FOLDERS = ("platform/linux/", "platform/windows/", "shell/gtk/", "shell/windows/")
SYSTEM_ASKERS = ("src/platform/", "src/shell/")
SYSTEM_MACROS = re.compile(r"^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__linux__|__APPLE__|__unix__|"
                           r"__MINGW32__|__MINGW64__|_MSC_VER|__CYGWIN__|__FreeBSD__)\b")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

# (including file, included header): why it may reach above its layer.
EXCEPTIONS = {
    # CommandError is defined with the command road at the top, but the
    # activity log records a failed action as the page sees it, and the
    # dashboard describes a failed catalog load the same way: one record,
    # built in one place (its own library, qsp_command_error).
    ("src/activity/activity_log.cpp", "lib/command_error.hpp"):
        "the activity log records failures as CommandErrors",
    ("src/catalog/dashboard.cpp", "lib/command_error.hpp"):
        "the dashboard describes a failed catalog load as a CommandError",
}


def layer_of(path: pathlib.PurePosixPath) -> str | None:
    parts = path.parts
    if parts[0] == "tools":
        return "tools"
    if parts[0] == "src" and len(parts) > 2:
        return parts[1]
    return None


def check(root: pathlib.Path) -> list[str]:
    problems = []
    files = sorted(p for d in ("src", "tools") for p in (root / d).rglob("*")
                   if p.suffix in (".cpp", ".hpp", ".h", ".c", ".in") and p.is_file())
    for path in files:
        rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        own = layer_of(rel)
        if own is None:
            continue
        own_rank = LAYERS.index(own) if own in LAYERS else None
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            where = f"{rel}:{number}"
            m = INCLUDE.match(line)
            if m:
                header = m.group(1)
                target = header.split("/", 1)[0]
                if target not in LAYERS or "/" not in header:
                    continue
                if (str(rel), header) in EXCEPTIONS:
                    continue
                if own_rank is None:
                    problems.append(f"{where}: {own}/ is not a known layer")
                elif LAYERS.index(target) > own_rank:
                    problems.append(f"{where}: {own}/ includes {header} from the layer above it ({target}/)")
                elif header.startswith(SYSTEM_FOLDERS) and not str(rel).startswith(SYSTEM_ASKERS):
                    problems.append(f"{where}: only src/platform and src/shell include {header}")
            if SYSTEM_MACROS.match(line) and not str(rel).startswith(SYSTEM_ASKERS):
                problems.append(f"{where}: asks which system it is built for ({line.strip()})")
    return problems


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} breach(es) of the layer rules (see tools/check_layers.py)")
        return 1
    print("check_layers: every include keeps to its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
