#!/usr/bin/env python3
"""Writes the method names of the stand-in's C vtables, slot by slot.

    slot_names.py WebView2.h OUT.h

The stand-in fills every slot of a vtable with a stub that answers E_NOTIMPL
and notes the call, one stub per slot index; these tables give such a note
the method's name. They are
read from the SDK's header itself (its C interface section), so they always
match the vtables the stand-in is compiled with.
"""

import re
import sys

# (vtable, array name) for each object kind of the stand-in.
VTABLES = [
    ("ICoreWebView2Environment10Vtbl", "ENVIRONMENT_SLOTS"),
    ("ICoreWebView2Controller4Vtbl", "CONTROLLER_SLOTS"),
    ("ICoreWebView2_13Vtbl", "VIEW_SLOTS"),
    ("ICoreWebView2Settings9Vtbl", "SETTINGS_SLOTS"),
    ("ICoreWebView2ProfileVtbl", "PROFILE_SLOTS"),
    ("ICoreWebView2ControllerOptions3Vtbl", "CONTROLLER_OPTIONS_SLOTS"),
    ("ICoreWebView2WebResourceRequestedEventArgsVtbl", "RESOURCE_ARGS_SLOTS"),
    ("ICoreWebView2WebResourceRequestVtbl", "REQUEST_SLOTS"),
    ("ICoreWebView2WebResourceResponseVtbl", "RESPONSE_SLOTS"),
    ("ICoreWebView2WebMessageReceivedEventArgsVtbl", "MESSAGE_ARGS_SLOTS"),
    ("ICoreWebView2NavigationStartingEventArgsVtbl", "NAVIGATION_ARGS_SLOTS"),
    ("ICoreWebView2NewWindowRequestedEventArgsVtbl", "NEW_WINDOW_ARGS_SLOTS"),
    ("ICoreWebView2ContentLoadingEventArgsVtbl", "CONTENT_LOADING_ARGS_SLOTS"),
    ("ICoreWebView2ProcessFailedEventArgs2Vtbl", "PROCESS_FAILED_ARGS_SLOTS"),
    ("ICoreWebView2BrowserProcessExitedEventArgsVtbl", "BROWSER_EXITED_ARGS_SLOTS"),
]

SLOT = re.compile(r"\(\s*STDMETHODCALLTYPE\s*\*\s*(\w+)\s*\)")


def main() -> int:
    header, out = sys.argv[1], sys.argv[2]
    text = open(header, encoding="utf-8", errors="replace").read()
    lines = ["/* Written by slot_names.py from the WebView2 SDK's header. */", "#pragma once", ""]
    most = 0
    for vtbl, array in VTABLES:
        m = re.search(r"typedef struct %s\s*\{(.*?)\}\s*%s;" % (vtbl, vtbl), text, re.S)
        if m is None:
            print(f"slot_names.py: {vtbl} not found in {header}", file=sys.stderr)
            return 1
        names = SLOT.findall(m.group(1))
        most = max(most, len(names))
        lines.append(f"static const char *const {array}[] = {{")
        lines.extend(f'    "{n}",' for n in names)
        lines.append("};")
        lines.append("")
    # X(0) X(1) ... for one stub per slot of the longest vtable.
    lines.append(f"#define STANDIN_SLOT_COUNT {most}")
    lines.append("#define STANDIN_SLOT_INDEXES(X) " + " ".join(f"X({i})" for i in range(most)))
    lines.append("")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
