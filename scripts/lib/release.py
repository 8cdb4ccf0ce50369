#!/usr/bin/env python3
"""A release of Corvalto: the package, its signature and the manifest.

    release.py --app DIR --out OUT --secret-key KEY --version V --url URL [--notes TEXT]

Writes into OUT:
  Corvalto.tar.gz           DIR's contents under the one top-level folder "Corvalto"
  Corvalto.tar.gz.minisig   its minisign signature, prehashed, with version:V in the
                            trusted comment
  latest-mac.json           the release manifest: V, the notes, the publication time,
                            and URL with the signature for the one platform entry

scripts/release, scripts/demo and the end-to-end tests all make their releases
here (the tests import it), so what they check is what is published.
"""
import argparse
import base64
import datetime
import json
import os
import subprocess
import sys
import tarfile
import time

APP_NAME = "Corvalto"
PACKAGE = "Corvalto.tar.gz"
MANIFEST = "latest-mac.json"
PLATFORM = "darwin-x86_64-app"


def pack(app, out):
    """`app`'s contents as OUT/Corvalto.tar.gz under the folder "Corvalto",
    in the format and compression of GNU `tar -czf`."""
    path = os.path.join(out, PACKAGE)
    with tarfile.open(path, "w:gz", compresslevel=6, format=tarfile.GNU_FORMAT) as archive:
        archive.add(app, arcname=APP_NAME)
    return path


def sign(package, secret_key, version):
    """Signs `package` (into PACKAGE.minisig) and returns the signature as a
    manifest carries it: base64 of the .minisig file."""
    comment = f"timestamp:{int(time.time())}\tfile:{PACKAGE}\tversion:{version}"
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", package, "-x", package + ".minisig", "-t", comment],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    with open(package + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def manifest(version, url, signature, notes=None):
    """The release manifest for one package; empty notes are null."""
    return {
        "version": version,
        "notes": notes or None,
        "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {PLATFORM: {"url": url, "signature": signature}},
    }


def manifest_text(content):
    return json.dumps(content, indent=2, ensure_ascii=False) + "\n"


def make(app, out, secret_key, version, url, notes=None):
    """The whole release of `app` in `out`; returns its manifest."""
    os.makedirs(out, exist_ok=True)
    content = manifest(version, url, sign(pack(app, out), secret_key, version), notes)
    with open(os.path.join(out, MANIFEST), "w") as f:
        f.write(manifest_text(content))
    return content


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--notes")
    args = parser.parse_args()
    try:
        make(args.app, args.out, args.secret_key, args.version, args.url, args.notes)
    except subprocess.CalledProcessError as e:  # minisign has said why
        return e.returncode


if __name__ == "__main__":
    sys.exit(main())
