#!/usr/bin/env python3
"""A static HTTPS server for release checks and the demo.

  https-static.py --port P --cert PEM --key KEY --map /url/prefix=DIR [--map ...]

Each --map serves the files of DIR under the URL prefix. Anything else is 404.
"""
import argparse
import os
import sys

from tls_server import QuietHandler, Server, use_tls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--map", action="append", default=[])
    args = parser.parse_args()
    mounts = []
    for item in args.map:
        prefix, _, folder = item.partition("=")
        mounts.append((prefix.rstrip("/") + "/", os.path.realpath(folder)))

    class Handler(QuietHandler):
        def do_GET(self):
            path = self.path.split("?", 1)[0]
            for prefix, folder in mounts:
                if path.startswith(prefix):
                    target = os.path.realpath(os.path.join(folder, path[len(prefix):]))
                    if target.startswith(folder + os.sep) and os.path.isfile(target):
                        return self.send_file(target)
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def send_file(self, target):
            kind = "application/json" if target.endswith(".json") else "application/octet-stream"
            size = os.path.getsize(target)
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(target, "rb") as f:
                while chunk := f.read(1 << 20):
                    self.wfile.write(chunk)

    server = Server((args.bind, args.port), Handler)
    use_tls(server, args.cert, args.key)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
