"""The ctypes declarations against the C header: record layouts and every export's signature."""

from __future__ import annotations

import ctypes
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT

from hvx import _lib

HEADER = ROOT / "include" / "hvx.h"
RECORDS = {
    "capture_info": (_lib.capture_info, "capture_info"),
    "capture_event": (_lib.capture_event, "capture_event"),
    "adc_settings_t": (_lib.adc_settings, "adc_settings_t"),
    "mem_table_item": (_lib.mem_table_item, "mem_table_item"),
}


def test_records_match_the_header(tmp_path: Path) -> None:
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.fail("no C compiler to build the layout probe")
    lines = ["#include <stddef.h>", "#include <stdio.h>", '#include "hvx.h"', "int main(void) {"]
    for cname, (struct, _) in RECORDS.items():
        lines.append(f'  printf("{cname} sizeof %zu\\n", sizeof({cname}));')
        for field, _ in struct._fields_:
            lines.append(
                f'  printf("{cname} {field} %zu %zu\\n", offsetof({cname}, {field}), sizeof((({cname} *)0)->{field}));'
            )
    lines += ["  return 0;", "}"]
    src = tmp_path / "probe.c"
    src.write_text("\n".join(lines) + "\n")
    exe = tmp_path / "probe"
    subprocess.run([cc, "-I", str(ROOT / "include"), str(src), "-o", str(exe)], check=True)
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout.split("\n")
    c_side = {tuple(l.split()[:2]): tuple(int(x) for x in l.split()[2:]) for l in out if l}
    py_side = {}
    for cname, (struct, _) in RECORDS.items():
        py_side[(cname, "sizeof")] = (ctypes.sizeof(struct),)
        for field, _ in struct._fields_:
            d = getattr(struct, field)
            py_side[(cname, field)] = (d.offset, d.size)
    assert py_side == c_side


def _declarations():
    """name -> parameter count of every HVX_API function in the header (data: None)."""
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    decls = {}
    for m in re.finditer(r"^\s*HVX_API\s+([^;]*);", text, flags=re.M):
        decl = " ".join(m.group(1).split())
        fn = re.match(r"(.*?)\b(\w+)\s*\((.*)\)$", decl)
        if fn is None:
            decls[decl.split()[-1]] = None  # exported data
            continue
        params = fn.group(3).strip()
        # Function-pointer parameters hold commas of their own.
        depth, count = 0, 1 if params and params != "void" else 0
        for ch in params:
            depth += ch == "("
            depth -= ch == ")"
            count += ch == "," and depth == 0
        decls[fn.group(2)] = count
    return decls


def test_every_export_is_declared_with_its_arity() -> None:
    decls = _declarations()
    assert decls.pop("adc_settings") is None
    declared = {**_lib.SIGNATURES, **_lib.OPTIONAL_SIGNATURES}
    assert set(declared) == set(decls)
    arity = {name: len(argtypes) for name, (_, argtypes) in declared.items()}
    assert arity == decls
    lib = _lib.load()
    for name in _lib.SIGNATURES:
        assert getattr(lib, name) is not None
    assert lib.hvx_evcap_execute_batched is not None
    assert ctypes.addressof(lib.settings) == ctypes.addressof(_lib.adc_settings.in_dll(lib.dll, "adc_settings"))
