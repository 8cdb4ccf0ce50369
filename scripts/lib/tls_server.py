"""The server under every stand-in HTTPS site: the network tests', the window
tests', the demo's and the release check's. Each brings its own request
handler; this module holds what they share.

    server = Server((host, port), Handler, dual_stack=True)
    use_tls(server, cert, key)
    server.serve_forever()
"""
import http.server
import socket
import ssl


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 (persistent connections), with no request log."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    """A thread a connection; the threads do not hold up the process's end.
    `dual_stack`: an IPv6 socket that also takes IPv4 (bind to "::")."""
    daemon_threads = True

    def __init__(self, address, handler, dual_stack=False):
        self.dual_stack = dual_stack
        if dual_stack:
            self.address_family = socket.AF_INET6
        super().__init__(address, handler)

    def server_bind(self):
        if self.dual_stack:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def use_tls(server, cert, key, handshake_on_connect=True):
    """Makes `server` speak TLS with the certificate chain in `cert` and its
    key. With handshake_on_connect=False the handler's thread runs the
    handshake (its setup), so a client that stalls there holds up no other."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=handshake_on_connect)
