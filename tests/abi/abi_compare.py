#!/usr/bin/env python3
"""ABI checks across the Windows architectures.

  abi_compare.py layout HEADER SAVE -- PROBE [ARGS...]
      Runs the layout probe (under its Wine: PROBE may be the emulator), checks
      every record against the layout the header declares (each field at its
      natural alignment, the record padded to its largest field), and saves the
      probe's lines to SAVE for the comparison across architectures.
  abi_compare.py targets DLL LAYOUT OTHER_DLL OTHER_LAYOUT
      The export names of two builds of the DLL must be the same and carry no
      stdcall decoration (@N), and their saved layouts must be the same. Exits
      77 (skipped) when the other build is not there.
"""
import re
import struct
import subprocess
import sys
from pathlib import Path

SKIPPED = 77

# Sizes of the field types the public records use; alignment = size.
TYPE_SIZES = {
    "int": 4, "int32_t": 4, "uint32_t": 4, "int64_t": 8, "uint64_t": 8,
    "double": 8, "uint16_t": 2, "uint8_t": 1,
}


def declared_layouts(header_text):
    """{record: (size, [(field, offset, size)])} from the header's typedef structs."""
    text = re.sub(r"/\*.*?\*/", "", header_text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    records = {}
    for body, name in re.findall(r"typedef\s+struct\s+\w+\s*\{(.*?)\}\s*(\w+)\s*;", text, flags=re.S):
        offset, align, fields = 0, 1, []
        for decl in filter(None, (d.strip() for d in body.split(";"))):
            m = re.fullmatch(r"(\w+)\s+(\w+)\s*(?:\[\s*(\d+)\s*\])?", " ".join(decl.split()))
            if not m or m.group(1) not in TYPE_SIZES:
                raise SystemExit(f"abi_compare: {name}: cannot lay out the field '{decl}'")
            size = TYPE_SIZES[m.group(1)]
            count = int(m.group(3)) if m.group(3) else 1
            offset = (offset + size - 1) // size * size
            fields.append((m.group(2), offset, size * count))
            offset += size * count
            align = max(align, size)
        records[name] = ((offset + align - 1) // align * align, fields)
    return records


def probe_layouts(lines):
    records = {}
    for line in lines:
        parts = line.split()
        if len(parts) == 2:
            records[parts[0]] = (int(parts[1]), [])
        elif len(parts) == 3 and "." in parts[0]:
            rec, field = parts[0].split(".", 1)
            if rec not in records:
                raise SystemExit(f"abi_compare: probe line before its record: {line}")
            records[rec][1].append((field, int(parts[1]), int(parts[2])))
        elif parts:
            raise SystemExit(f"abi_compare: cannot read the probe line: {line}")
    return records


def cmd_layout(header, save, probe):
    run = subprocess.run(probe, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if run.returncode != 0:
        raise SystemExit(f"abi_compare: the probe exited {run.returncode}: {run.stderr.strip()}")
    lines = [l.rstrip("\r") for l in run.stdout.splitlines() if l.strip()]
    want = declared_layouts(Path(header).read_text())
    got = probe_layouts(lines)
    errors = []
    for rec, (size, fields) in want.items():
        if rec not in got:
            errors.append(f"{rec}: not printed by the probe")
            continue
        gsize, gfields = got[rec]
        if gsize != size:
            errors.append(f"{rec}: size {gsize}, the header declares {size}")
        if [f[0] for f in gfields] != [f[0] for f in fields]:
            errors.append(f"{rec}: probe fields {[f[0] for f in gfields]} differ from the header's "
                          f"{[f[0] for f in fields]}")
        for (name, off, fsize), (gname, goff, gfsize) in zip(fields, gfields):
            if name == gname and (off, fsize) != (goff, gfsize):
                errors.append(f"{rec}.{name}: offset {goff} size {gfsize}, the header declares "
                              f"offset {off} size {fsize}")
    for rec in set(got) - set(want):
        errors.append(f"{rec}: printed by the probe but not a record of the header")
    Path(save).write_text("\n".join(lines) + "\n")
    if errors:
        print("\n".join(errors))
        return 1
    print(f"abi_compare: {len(want)} records laid out as the header declares")
    return 0


def pe_exports(path):
    """(machine, sorted export names) of a PE image."""
    data = Path(path).read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit(f"abi_compare: {path}: not a PE image")
    machine, nsections = struct.unpack_from("<HH", data, pe + 4)
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (96 if magic == 0x10B else 112)
    exp_rva = struct.unpack_from("<I", data, dirs)[0]
    sections = []
    for i in range(nsections):
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8)
        sections.append((vaddr, max(vsize, rawsize), rawptr))

    def at(rva):
        for vaddr, size, rawptr in sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + rawptr
        raise SystemExit(f"abi_compare: {path}: address {rva:#x} outside every section")

    if exp_rva == 0:
        return machine, []
    exp = at(exp_rva)
    count, names_rva = struct.unpack_from("<I", data, exp + 24)[0], struct.unpack_from("<I", data, exp + 32)[0]
    names = []
    for i in range(count):
        start = at(struct.unpack_from("<I", data, at(names_rva) + 4 * i)[0])
        names.append(data[start:data.index(b"\0", start)].decode("ascii"))
    return machine, sorted(names)


MACHINES = {0x14C: "i386", 0x8664: "x86-64"}


def cmd_targets(dll, layout, other_dll, other_layout):
    for p in (other_dll, other_layout):
        if not Path(p).is_file():
            print(f"abi_compare: skipped, {p} is not there (build and test the other architecture first)")
            return SKIPPED
    errors = []
    (m1, e1), (m2, e2) = pe_exports(dll), pe_exports(other_dll)
    a1, a2 = MACHINES.get(m1, hex(m1)), MACHINES.get(m2, hex(m2))
    if m1 == m2:
        errors.append(f"both DLLs are {a1}: nothing compared")
    for arch, names in ((a1, e1), (a2, e2)):
        decorated = [n for n in names if "@" in n]
        if decorated:
            errors.append(f"{arch}: decorated export names {decorated}")
        if not names:
            errors.append(f"{arch}: no exports")
    if e1 != e2:
        errors.append(f"exports only in the {a1} DLL: {sorted(set(e1) - set(e2))}; "
                      f"only in the {a2} DLL: {sorted(set(e2) - set(e1))}")
    l1 = Path(layout).read_text().split("\n")
    l2 = Path(other_layout).read_text().split("\n")
    if not any(l.strip() for l in l1):
        errors.append(f"{layout}: empty")
    for x, y in zip(l1, l2):
        if x != y:
            errors.append(f"layout: {a1} '{x}', {a2} '{y}'")
    if len(l1) != len(l2):
        errors.append(f"layout: {len(l1)} lines for {a1}, {len(l2)} for {a2}")
    if errors:
        print("\n".join(errors))
        return 1
    print(f"abi_compare: {len(e1)} exports and {sum(1 for l in l1 if l)} layout lines the same on {a1} and {a2}")
    return 0


def main(argv):
    if len(argv) >= 5 and argv[1] == "layout" and argv[4] == "--":
        return cmd_layout(argv[2], argv[3], argv[5:])
    if len(argv) == 6 and argv[1] == "targets":
        return cmd_targets(*argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
