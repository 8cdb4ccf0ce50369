#!/usr/bin/env python3
"""Writes a gzip-compressed tar archive from a JSON list of entries.

usage: make_archive.py OUT.tar.gz ENTRIES.json [pax|gnu|ustar]

Each entry: {"name": ..., "type": "file"|"dir"|"symlink"|"hardlink",
"data": text, "mode": int, "mtime": int, "target": link target}. Names are
written as given, so hostile archives (absolute names, ".." steps, links that
point outside) can be made on purpose.
"""
import io
import json
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
}
FORMATS = {"pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT, "ustar": tarfile.USTAR_FORMAT}


def main():
    out, entries_path = sys.argv[1], sys.argv[2]
    fmt = FORMATS[sys.argv[3] if len(sys.argv) > 3 else "pax"]
    with open(entries_path) as f:
        entries = json.load(f)
    with tarfile.open(out, "w:gz", format=fmt) as archive:
        for entry in entries:
            info = tarfile.TarInfo(entry["name"])
            info.type = TYPES[entry.get("type", "file")]
            info.mode = entry.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            info.mtime = entry.get("mtime", 1000000000)
            info.uname = info.gname = "nobody"
            info.uid = info.gid = 65534
            data = entry.get("data", "").encode()
            if info.type in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = entry["target"]
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
            else:
                archive.addfile(info)


if __name__ == "__main__":
    main()
