#!/usr/bin/python3
"""Runs the Python blocks of a Markdown page in order, in one namespace,
against an hvx-sim of its own, so that the tour shows code that works.

  check_tour.py HVX_SIM LIBRARY PAGE.md

Every ```python block runs, with the page's target 127.0.0.1:1069 replaced by
the simulator's ephemeral one, in a scratch directory, with matplotlib's
non-interactive backend (plt.show() does nothing). Blocks that start with
"# not run" (installation, Ctrl+C) are skipped. The package comes from the
source tree beside this file, the library from LIBRARY.
"""
import os
import re
import subprocess
import sys
import tempfile


def main() -> int:
    sim, library, page = sys.argv[1:4]
    text = open(page, encoding="utf-8").read()
    blocks = [(text.count("\n", 0, m.start()) + 1, m.group(1))
              for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M)]
    run = [(line, code) for line, code in blocks if not code.startswith("# not run")]
    if not run:
        print(f"{page}: no python block to run")
        return 1
    with tempfile.TemporaryDirectory(prefix="hvx-tour-") as tmp:
        proc = subprocess.Popen([sim, "--listen", "127.0.0.1:0", "--seed", "1"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            target = None
            for line in proc.stdout:
                if "listening on " in line:
                    target = line.split("listening on ", 1)[1].strip()
                    break
            if not target:
                print("hvx-sim did not start")
                return 1
            script = ["import sys"]
            for line, code in run:
                script.append(f"print('--- {os.path.basename(page)}:{line}', flush=True)")
                script.append(code.replace("127.0.0.1:1069", target))
            path = os.path.join(tmp, "tour.py")
            with open(path, "w") as f:
                f.write("\n".join(script))
            env = dict(os.environ, HVX_LIBRARY=os.path.abspath(library), MPLBACKEND="Agg",
                       PYTHONPATH=os.path.dirname(os.path.abspath(__file__)), PYTHONDONTWRITEBYTECODE="1")
            r = subprocess.run([sys.executable, path], cwd=tmp, env=env, timeout=240)
            print(f"{len(run)} blocks of {page} run, {len(blocks) - len(run)} skipped: "
                  f"{'ok' if r.returncode == 0 else 'FAILED'}")
            return r.returncode
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
