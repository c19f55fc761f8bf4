#!/usr/bin/env python3
"""Checks the library's include directions: one way down, no way up.

Layers, lowest first: platform <- remote <- core <- the subsystems (adc,
timing, trigger, acquisition, diag). A file under src/<folder>/ may include
headers of its own folder, of the folders ALLOWED names for it, the public
header and standard or OS headers. Exits 1 and names every include that goes
anywhere else.

    tools/check_includes.py [SOURCE_ROOT]
"""
import pathlib
import re
import sys

BELOW_CORE = {"platform", "remote", "core"}
# Folders each folder may include besides itself.
ALLOWED = {
    "platform": set(),
    "remote": {"platform"},
    "core": {"platform", "remote"},
    "adc": BELOW_CORE,
    "timing": BELOW_CORE,
    "diag": BELOW_CORE,
    # Subsystems that build on another one's record or helpers.
    "trigger": BELOW_CORE | {"adc"},
    "acquisition": BELOW_CORE | {"adc"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def violations(root):
    src = root / "src"
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in ALLOWED:
            yield f"{path.relative_to(root)}: folder '{folder}' has no place in the layers"
            continue
        for name in INCLUDE.findall(path.read_text()):
            if name == "hvx.h":
                continue
            target = name.split("/")[0] if "/" in name else folder
            if target != folder and target not in ALLOWED[folder]:
                yield f"{path.relative_to(root)}: includes \"{name}\" ({folder} -> {target})"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    found = list(violations(root.resolve()))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layer order")
        return 1
    print("include directions: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
