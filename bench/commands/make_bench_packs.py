"""Writes the packs the profile benchmarks use: a 400 MiB pack and a pack of 20,000 entries.

Usage: make_bench_packs.py <folder>
"""
import os
import sys
import zipfile

out = sys.argv[1]

with zipfile.ZipFile(os.path.join(out, "big400.zip"), "w", zipfile.ZIP_STORED) as z:
    z.writestr("system/build.prop", "ro.build.version.release=14\nro.product.model=Bench\n")
    info = zipfile.ZipInfo("system/blob.bin")
    with z.open(info, "w", force_zip64=True) as f:
        for _ in range(400):
            f.write(os.urandom(1024 * 1024))

with zipfile.ZipFile(os.path.join(out, "n20000.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(20000):
        z.writestr("system/app/%05d/build.prop" % i if i % 100 == 0 else "data/%05d.bin" % i, b"x" * 64)
