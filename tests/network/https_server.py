#!/usr/bin/env python3
"""A scripted HTTPS server for the network tests.

Routes come from a JSON plan file, read again on every request so a test can
add routes while the server runs:

  {"/path": {"status": 200, "body": "text" | "body_file": "FILE",
             "mode": "length" | "chunked" | "close" | "short",
             "headers": {"Name": "value"}}}

mode "length" (default) sends Content-Length; "chunked" uses chunked transfer
coding; "close" sends no length and ends the body by closing the connection;
"short" announces more bytes than it sends, then closes; "endless" repeats
the body (64 KiB of "x" if empty) until the client hangs up, announcing
"length" as Content-Length if given, else no length; "stall" announces more
than the body, sends the body and then stays silent for "stall" seconds
(default 30) before closing. "delay" (seconds) keeps silent before the
answer's head, whatever the mode. An unknown path gets
404. Every request is appended to the log file as one JSON line: method,
path and headers (in order, as received). The chosen port is written to the
port file once the server listens.
"""

import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import tls_server  # noqa: E402

log_lock = threading.Lock()


class Handler(tls_server.QuietHandler):
    def setup(self):
        super().setup()
        self.connection.do_handshake()

    def do_GET(self):
        with log_lock, open(self.server.log_path, "a") as log:
            log.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
            }) + "\n")
        with open(self.server.plan_path) as plan_file:
            plan = json.load(plan_file)
        route = plan.get(self.path.split("?", 1)[0]) or plan.get(self.path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        self.answer(route)

    def answer(self, route):
        status = route.get("status", 200)
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        mode = route.get("mode", "length")
        if mode == "endless" and not body:
            body = b"x" * 65536

        time.sleep(route.get("delay", 0))
        self.send_response_only(status, route.get("reason"))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if mode == "length":
            self.send_header("Content-Length", str(len(body)))
        elif mode in ("short", "stall"):
            self.send_header("Content-Length", str(len(body) + 1000))
        elif mode == "endless" and "length" in route:
            self.send_header("Content-Length", str(route["length"]))
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        if mode in ("close", "short", "endless", "stall"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

        if status == 204 or status == 304:
            return
        if mode == "chunked":
            step = route.get("chunk", 1000)
            for i in range(0, len(body), step):
                piece = body[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif mode == "endless":
            while True:
                self.wfile.write(body)
        elif mode == "stall":
            self.wfile.write(body)
            self.wfile.flush()
            time.sleep(route.get("stall", 30))
        else:
            self.wfile.write(body)
        self.wfile.flush()


class Server(tls_server.Server):
    def handle_error(self, request, client_address):
        # Refused handshakes and dropped connections are part of the tests.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--plan", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    server = Server((args.host, args.port), Handler)
    server.plan_path = args.plan
    server.log_path = args.log
    # A client that stalls or refuses the certificate does not hold up the
    # others.
    tls_server.use_tls(server, args.cert, args.key, handshake_on_connect=False)

    port = server.server_address[1]
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(port))
    os.replace(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
