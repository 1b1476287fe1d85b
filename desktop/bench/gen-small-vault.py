#!/usr/bin/env python3
"""A smaller vault made the way the standard benchmark vault is, for smoke runs.

usage: gen-small-vault.py GEN_VAULT_PY OUTDIR FOLDERS NOTES_PER_FOLDER

Uses the standard generator's note and binary makers with its default seed:
FOLDERS folders of NOTES_PER_FOLDER notes and one binary each. Prints the
manifest digest in the standard generator's format.
"""
import hashlib
import importlib.util
import os
import random
import sys

spec = importlib.util.spec_from_file_location("gen_vault", sys.argv[1])
gv = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gv)
out, folders, per = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
seed = 20240611
rng = random.Random(seed)
brng = random.Random(seed + 1)
lines = []
n = 0
for d in range(folders):
    folder = os.path.join(out, "notes-%02d" % d)
    os.makedirs(folder, exist_ok=True)
    for _ in range(per):
        data = gv.make_note(rng, d, n).encode("utf-8")
        rel = "notes-%02d/note-%05d.md" % (d, n)
        with open(os.path.join(out, rel), "wb") as f:
            f.write(data)
        lines.append("%s %s\n" % (rel, hashlib.sha256(data).hexdigest()))
        n += 1
    data = brng.randbytes(brng.randint(100 * 1024, 1024 * 1024))
    rel = "notes-%02d/attachment-%02d.bin" % (d, d)
    with open(os.path.join(out, rel), "wb") as f:
        f.write(data)
    lines.append("%s %s\n" % (rel, hashlib.sha256(data).hexdigest()))
lines.sort()
print("manifest-sha256", hashlib.sha256("".join(lines).encode()).hexdigest())
