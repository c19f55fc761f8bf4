#!/usr/bin/env python3
"""Builds every C fragment of the README and the guide as it is shown: each
```c block is a complete file that must compile without warnings, and one
with a main() must link against the library.

    test_snippets.py CC INCLUDE_DIR LIBRARY FILE.md...
"""

import os
import re
import subprocess
import sys
import tempfile


def blocks(path):
    text = open(path, encoding="utf-8").read()
    for m in re.finditer(r"^```c\n(.*?)^```", text, re.S | re.M):
        yield text.count("\n", 0, m.start()) + 1, m.group(1)


def main():
    cc, include, library, *docs = sys.argv[1:]
    libdir = os.path.dirname(library)
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="hvx-snippets-") as tmp:
        for doc in docs:
            found = 0
            for line, code in blocks(doc):
                found += 1
                name = "%s:%d" % (os.path.relpath(doc), line)
                src = os.path.join(tmp, "s%d_%d.c" % (passed + failed, line))
                with open(src, "w") as f:
                    f.write(code)
                cmd = [cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-I", include, src]
                if re.search(r"^int main\(", code, re.M):
                    cmd += ["-L", libdir, "-lhvx", "-Wl,-rpath," + libdir, "-o", src + ".out"]
                else:
                    cmd += ["-c", "-o", src + ".o"]
                r = subprocess.run(cmd, capture_output=True, text=True)
                if r.returncode == 0:
                    passed += 1
                    print("ok   " + name)
                else:
                    failed += 1
                    print("FAIL " + name + "\n" + r.stdout + r.stderr)
            if not found:
                failed += 1
                print("FAIL %s: no C fragment found" % doc)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
