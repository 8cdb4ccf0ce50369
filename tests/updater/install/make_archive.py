#!/usr/bin/env python3
"""Writes a gzip-compressed tar archive from a JSON list of entries.

usage: make_archive.py OUT.tar.gz ENTRIES.json [pax|gnu|ustar]

Each entry: {"name": ..., "type": "file"|"dir"|"symlink"|"hardlink"|"fifo",
"data": text, "zeros": a number of zero bytes instead of data, "mode": int,
"mtime": int, "target": link target, "repeat": how many times the entry is
written, one after another}. Names are written as given, so hostile archives
(absolute names, ".." steps, links that point outside) can be made on purpose.
"""
import gzip
import io
import json
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "fifo": tarfile.FIFOTYPE,
}
FORMATS = {"pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT, "ustar": tarfile.USTAR_FORMAT}


def main():
    out, entries_path = sys.argv[1], sys.argv[2]
    fmt = FORMATS[sys.argv[3] if len(sys.argv) > 3 else "pax"]
    with open(entries_path) as f:
        entries = json.load(f)
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=fmt) as archive:
        for entry in entries:
            info = tarfile.TarInfo(entry["name"])
            info.type = TYPES[entry.get("type", "file")]
            info.mode = entry.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            info.mtime = entry.get("mtime", 1000000000)
            info.uname = info.gname = "nobody"
            info.uid = info.gid = 65534
            data = bytes(entry["zeros"]) if "zeros" in entry else entry.get("data", "").encode()
            if info.type in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = entry["target"]
            start = tar.tell()
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
            else:
                archive.addfile(info)
            # The same bytes again, as many times as asked: quicker than the
            # tar writer for archives of many entries.
            if entry.get("repeat", 1) > 1:
                written = tar.getvalue()[start:]
                tar.write(written * (entry["repeat"] - 1))
                archive.offset = tar.tell()
    with open(out, "wb") as f:
        f.write(gzip.compress(tar.getvalue(), compresslevel=9, mtime=0))


if __name__ == "__main__":
    main()
