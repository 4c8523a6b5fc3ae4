"""Writes the profile packs and parameter files the profile tests import, with Python's zipfile and Debian's zip.

Usage: make_profile_packs.py <folder>
"""
import json
import os
import subprocess
import sys
import zipfile

out = sys.argv[1]


def path(name):
    return os.path.join(out, name)


def pack(name, entries, target=None):
    with zipfile.ZipFile(target or path(name), "w") as z:
        for entry, data in entries:
            info = zipfile.ZipInfo(entry)  # keeps "..", a leading "/" and backslashes as given
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def sparse(name, size):
    with open(path(name), "wb") as f:
        f.truncate(size)


pack("cfg_wins.zip", [
    ("cfg.json", json.dumps({"android_version": 14, "model": " M14 "})),
    ("system/build.prop", "ro.build.version.release=13\nro.product.model=X7\n"),
])
pack("PACK.ZIP", [("cfg.json", json.dumps({"android_version": "15", "model": "M15"}))])
pack("quoted.zip", [("system/build.prop",
                     'ro.build.version.release=13\r\nro.product.model="X7"\nro.build.fingerprint=a/b:13\n')])
pack("colon.zip", [("info.txt", "ro.product.model: X7\nandroid_version: 12\n")])
pack("names13.zip", [("android_13/system/readme.txt", "hello")])
pack("prop13.zip", [("android_13/system/build.prop", "ro.build.version.release=13\n")])
pack("and7.zip", [("and7/x.txt", "x")])
pack("and09.zip", [("and09/x.txt", "x")])
pack("top13.zip", [("d%02d/f" % i, "") for i in range(1, 14)])
for count in (20000, 20001):
    with zipfile.ZipFile(path("n%d.zip" % count), "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            z.writestr("e/%05d" % i, b"")
pack("evil.zip", [("ok.txt", "x"), ("../evil.txt", "x")])
pack("evil_climb.zip", [("a/../../x", "x")])
pack("evil_abs.zip", [("/x", "x")])
pack("evil_back.zip", [("..\\x", "x")])
pack("safe_up.zip", [("a/../x", "x")])

# A stored name with a NUL byte: written with a marker, then patched in both headers.
pack("nul.zip", [("nul@name.txt", "x")])
with open(path("nul.zip"), "rb") as f:
    data = f.read()
write("nul.zip", data.replace(b"nul@name", b"nul\0name"))

write("secret.txt", "ro.product.model=S1\n")
subprocess.run(["zip", "-q", "-j", "-P", "secret", path("encrypted.zip"), path("secret.txt")], check=True)

inner = path("inner-tmp.zip")
pack(None, [("cfg.json", json.dumps({"android_version": 12, "model": "In12"})),
            ("system/a", "a"), ("vendor/b", "b")], target=inner)
with open(inner, "rb") as f:
    inner_bytes = f.read()
os.remove(inner)
pack("outer.zip", [("readme.txt", "outer"), ("payload/inner.zip", inner_bytes)])

# Each filler entry uses up 256 KiB of the 4 MiB text budget: after 16 the version line is never read.
for fillers in (15, 16):
    pack("budget%d.zip" % fillers,
         [("props/%02d.prop" % i, "a" * 300000) for i in range(fillers)]
         + [("system/build.prop", "ro.build.version.release=13\n")])

write("not_zip.zip", "hello")
sparse("big.zip", 500 * 1024 * 1024 + 1)
sparse("exact8m.txt", 8 * 1024 * 1024)
sparse("over8m.txt", 8 * 1024 * 1024 + 1)
params = {"env": [
    {"name": "ro.product.brand", "value": "Acme"},
    {"name": "ro.product.model", "value": "A1"},
    {"name": "ro.build.version.release", "value": "13"},
]}
write("params.txt", json.dumps(params, indent=2))
write("UPPER.JSON", json.dumps({"k": 1}))
write(".hidden", "h")
write("raw.bin", bytes(range(256)) * 4)
