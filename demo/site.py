#!/usr/bin/env python3
"""The demo's stand-in for the Corvalto site, over HTTPS.

    site.py --port 443 --cert PEM --key KEY --release DIR [--steps FILE]

Serves the start page's probe (/favicon.svg), the sign-in page (/entrar) and
the release in DIR under /desktop/. With --steps, the sign-in page runs the
update flow by itself (the server sends it to /entrar?demo=auto), reports each
step it reached as a line of FILE (POST /demo/etapa), and waits before going on
until FILE + ".continuar" holds that step (GET /demo/continuar?STEP).
"""
import argparse
import os
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts", "lib"))
from tls_server import QuietHandler, Server, use_tls  # noqa: E402

TYPES = {".html": "text/html; charset=utf-8", ".svg": "image/svg+xml", ".json": "application/json",
         ".gz": "application/gzip"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--steps")
    args = parser.parse_args()
    release = os.path.realpath(args.release)
    pages = {"/entrar": os.path.join(HERE, "entrar.html"), "/favicon.svg": os.path.join(HERE, "favicon.svg")}

    class Handler(QuietHandler):
        def log_message(self, format, *values):
            sys.stderr.write("site: " + (format % values) + "\n")

        def answer(self, status, body=b"", kind="text/plain; charset=utf-8", headers=()):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/entrar" and args.steps and url.query != "demo=auto":
                return self.answer(302, headers=[("Location", "/entrar?demo=auto")])
            if url.path == "/demo/continuar" and args.steps:
                step = urllib.parse.unquote(url.query)
                try:
                    with open(args.steps + ".continuar") as f:
                        go = step in f.read().splitlines()
                except FileNotFoundError:
                    go = False
                return self.answer(200 if go else 404)
            path = pages.get(url.path)
            if url.path.startswith("/desktop/"):
                path = os.path.realpath(os.path.join(release, url.path[len("/desktop/"):]))
                if not path.startswith(release + os.sep):
                    path = None
            if not path or not os.path.isfile(path):
                return self.answer(404, b"not found")
            with open(path, "rb") as f:
                body = f.read()
            self.answer(200, body, TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))

        do_HEAD = do_GET

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            if self.path == "/demo/etapa" and args.steps:
                with open(args.steps, "a") as f:
                    f.write(body.decode(errors="replace").replace("\n", " ") + "\n")
                return self.answer(204)
            self.answer(404, b"not found")

    server = Server(("::", args.port), Handler, dual_stack=True)
    use_tls(server, args.cert, args.key)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
