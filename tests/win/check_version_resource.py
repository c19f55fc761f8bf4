#!/usr/bin/python3
"""Reads the version resource (RT_VERSION) of a PE file and compares it with
the expected values:
    check_version_resource.py FILE VERSION PRODUCT DESCRIPTION ORIGINAL_FILENAME
VERSION is "major.minor.patch"; the fixed file and product versions must be
major.minor.patch.0 and the strings must match exactly."""
import struct
import sys

RT_VERSION = 16


def fail(msg):
    print(f"{sys.argv[1]}: {msg}")
    sys.exit(1)


def sections(data):
    if data[:2] != b"MZ":
        fail("not a PE file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail("no PE signature")
    nsec, = struct.unpack_from("<H", data, pe + 6)
    opt_size, = struct.unpack_from("<H", data, pe + 20)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    dirs = opt + (96 if magic == 0x10B else 112)  # PE32 or PE32+
    res_rva, res_size = struct.unpack_from("<II", data, dirs + 8 * 2)
    secs = []
    for i in range(nsec):
        s = opt + opt_size + 40 * i
        vsize, va, rsize, rptr = struct.unpack_from("<IIII", data, s + 8)
        secs.append((va, max(vsize, rsize), rptr))
    return res_rva, res_size, secs


def rva_to_offset(secs, rva):
    for va, size, rptr in secs:
        if va <= rva < va + size:
            return rptr + rva - va
    fail(f"RVA {rva:#x} in no section")


def version_blob(data):
    res_rva, res_size, secs = sections(data)
    if res_size == 0:
        fail("no resource directory")
    base = rva_to_offset(secs, res_rva)

    def entries(off):
        named, ids = struct.unpack_from("<HH", data, base + off + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + off + 16 + 8 * i)
            yield name, target

    # type -> name -> language -> data entry
    for name, target in entries(0):
        if name == RT_VERSION and target & 0x80000000:
            off = target & 0x7FFFFFFF
            for _, t2 in entries(off):
                for _, t3 in entries(t2 & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", data, base + t3)
                    o = rva_to_offset(secs, rva)
                    return data[o:o + size]
    fail("no version resource")


def parse_block(blob, pos):
    """One VS_VERSIONINFO-style node: (key, value bytes, value type, children, end)."""
    length, vlen, vtype = struct.unpack_from("<HHH", blob, pos)
    end = pos + length
    k = pos + 6
    key_end = k
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[k:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    vbytes = vlen * 2 if vtype == 1 else vlen  # text values count characters
    value = blob[p:p + vbytes]
    p = (p + vbytes + 3) & ~3
    children = []
    while p < end:
        child = parse_block(blob, p)
        children.append(child)
        p = (child[4] + 3) & ~3
    return key, value, vtype, children, end


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    path, version, product, description, original = sys.argv[1:]
    with open(path, "rb") as f:
        data = f.read()
    key, value, _, children, _ = parse_block(version_blob(data), 0)
    if key != "VS_VERSION_INFO" or len(value) < 52:
        fail(f"malformed version resource ({key!r})")
    sig, _, fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<6I", value, 0)
    if sig != 0xFEEF04BD:
        fail("no VS_FIXEDFILEINFO signature")
    want = [int(x) for x in version.split(".")] + [0]
    want = want[:4]
    for what, ms, ls in (("file", fv_ms, fv_ls), ("product", pv_ms, pv_ls)):
        got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
        if got != want:
            fail(f"fixed {what} version {got}, expected {want}")
    strings = {}
    for ckey, _, _, tables, _ in children:
        if ckey == "StringFileInfo":
            for _, _, _, entries, _ in tables:
                for skey, sval, _, _, _ in entries:
                    strings[skey] = sval.decode("utf-16-le").rstrip("\0")
    expected = {
        "ProductName": product,
        "FileDescription": description,
        "OriginalFilename": original,
        "FileVersion": version,
        "ProductVersion": version,
    }
    bad = [f"{k} = {strings.get(k)!r}, expected {v!r}" for k, v in expected.items()
           if strings.get(k) != v]
    if bad:
        fail("; ".join(bad))
    print(f"{path}: version {version}, {product}, {description!r}, {original}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
