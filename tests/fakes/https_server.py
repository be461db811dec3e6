#!/usr/bin/python3
"""Loopback HTTPS server for the online services' tests.

It makes a throw-away certificate authority and a server certificate with openssl when it
starts, serves the files of a folder (an update configuration, an installer and its
signature, a shop page, ...) and a set of misbehaving routes under /_/, optionally runs a
CONNECT proxy in front of itself (--connect-proxy), and prints one JSON line once it
listens:

    {"port": 43121, "url": "https://localhost:43121", "ca": "/tmp/x/ca.pem", "dir": "/tmp/x"}

Clients trust it by taking "ca" as their CA file. It serves until it is killed, or, with
--watch-stdin, until its standard input reaches its end (so a test that dies takes the
server with it).

Routes:
    /<path>                  a file under --root (404 when there is none); ?chunked=1 sends
                             it chunked, without a length
    /_/status/<code>         that status with a short body (none for 1xx, 204 and 304)
    /_/redirect/<n>/<rest>   n redirects (302) in a row, the last to /<rest> (query kept)
    /_/http-redirect/<rest>  a redirect to http://127.0.0.1:<port>/<rest>
    /_/bytes/<n>             n bytes with a length; ?chunked=1 without one
    /_/stall/<n>             announces 2n bytes, sends n, then sends nothing more
    /_/stall-head            never answers the request
    /_/truncate/<n>          announces n + 1000 bytes, sends n, closes the connection
    /_/drop                  closes the connection without an answer

Helpers for signed installers (also importable as functions):
    https_server.py keygen DIR       writes DIR/signing.key and DIR/signing.pub.pem
    https_server.py sign KEY FILE    writes FILE.sig: Base64 of the DER ECDSA signature
                                     over FILE's SHA-256 (openssl dgst -sha256 -sign)
"""

import argparse
import base64
import http.server
import json
import mimetypes
import os
import posixpath
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PATTERN = bytes(range(256)) * 256  # 64 KiB of predictable bytes for /_/bytes


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_ca(directory):
    key = os.path.join(directory, "ca.key")
    cert = os.path.join(directory, "ca.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=Corvalt Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_server_cert(directory, ca_cert, ca_key, hosts):
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    names = ",".join(("IP:" if h.replace(".", "").isdigit() else "DNS:") + h for h in hosts)
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % names)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=" + hosts[0])
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


def make_signing_key(directory):
    """A P-256 key pair for signing installers: (private key path, public key PEM path)."""
    key = os.path.join(directory, "signing.key")
    pub = os.path.join(directory, "signing.pub.pem")
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
    openssl("pkey", "-in", key, "-pubout", "-out", pub)
    return key, pub


def sign_file(key, path):
    """Writes path + ".sig" the way a release is signed; returns its path."""
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, path], check=True,
                         stdout=subprocess.PIPE).stdout
    sig = path + ".sig"
    with open(sig, "wb") as f:
        f.write(base64.b64encode(der))
    return sig


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "corvalt-test"
    sys_version = ""

    def log_message(self, *args):
        pass

    def record(self):
        if not self.server.log_path:
            return
        line = json.dumps({"path": self.path, "headers": dict(self.headers.items())})
        with self.server.log_lock, open(self.server.log_path, "a") as f:
            f.write(line + "\n")

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        chunked = query.get("chunked") == ["1"]
        parts = url.path.split("/")
        if len(parts) > 2 and parts[1] == "_":
            return self.special(parts[2], parts[3:], url.query, chunked)
        return self.static(urllib.parse.unquote(url.path), chunked)

    def special(self, name, rest, query, chunked):
        if name == "status":
            code = int(rest[0])
            body = b"" if code < 200 or code in (204, 304) else b"status %d\n" % code
            self.send_response(code)
            if body:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif name == "redirect":
            n = int(rest[0])
            target = ("/_/redirect/%d/" % (n - 1) if n > 1 else "/") + "/".join(rest[1:])
            self.redirect(target + ("?" + query if query else ""))
        elif name == "http-redirect":
            self.redirect("http://127.0.0.1:%d/%s" % (self.server.server_port, "/".join(rest)))
        elif name == "bytes":
            n = int(rest[0])
            self.send_body_stream(self.pattern(n), None if chunked else n, chunked)
        elif name == "stall":
            n = int(rest[0])
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(PATTERN[:n])
            self.wfile.flush()
            self.hold()
        elif name == "stall-head":
            self.hold()
        elif name == "truncate":
            n = int(rest[0])
            self.send_response(200)
            self.send_header("Content-Length", str(n + 1000))
            self.end_headers()
            self.wfile.write(PATTERN[:n])
            self.wfile.flush()
            self.close_connection = True
        elif name == "drop":
            self.close_connection = True
        else:
            self.send_error(404)

    def hold(self):
        # Nothing more is sent; the client's time-out ends the exchange.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            time.sleep(0.2)
        self.close_connection = True

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    @staticmethod
    def pattern(n):
        while n > 0:
            piece = PATTERN[:min(n, len(PATTERN))]
            n -= len(piece)
            yield piece

    def static(self, path, chunked):
        root = self.server.root
        full = os.path.realpath(os.path.join(root, posixpath.normpath(path).lstrip("/")))
        if not root or not full.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(full):
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = os.path.getsize(full)

        def pieces():
            with open(full, "rb") as f:
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        return
                    yield piece

        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        self.send_body_stream(pieces(), None if chunked else size, chunked, ctype)

    def send_body_stream(self, pieces, length, chunked, ctype="application/octet-stream"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        for piece in pieces:
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, root, log_path):
        super().__init__(address, Handler)
        self.context = context
        self.root = root
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that never
        # finishes it (or refuses the certificate) holds up nobody else.
        request.settimeout(150)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            tls.close()


class ConnectProxy(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """A plain-HTTP proxy that only tunnels (CONNECT) to the loopback server's port."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, target_port, log):
        self.target_port = target_port
        self.log = log
        super().__init__(("127.0.0.1", 0), ProxyHandler)


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            piece = self.request.recv(4096)
            if not piece:
                return
            head += piece
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        self.server.log("CONNECT", line)
        method, target = (line.split(" ") + ["", ""])[:2]
        host, _, port = target.rpartition(":")
        if method != "CONNECT" or host not in ("localhost", "127.0.0.1") or \
                port != str(self.server.target_port):
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", self.server.target_port))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        ends = [self.request, upstream]
        try:
            while True:
                readable, _, _ = select.select(ends, [], [], 150)
                if not readable:
                    return
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.request else self.request).sendall(data)
        finally:
            upstream.close()


def serve(args):
    directory = args.dir or tempfile.mkdtemp(prefix="corvalt-https-")
    os.makedirs(directory, exist_ok=True)
    ca_cert, ca_key = make_ca(directory)
    cert, key = make_server_cert(directory, ca_cert, ca_key, args.cert_host or ["localhost", "127.0.0.1"])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", args.port), context, args.root, args.log)
    port = server.server_address[1]
    ready = {"port": port, "url": "https://localhost:%d" % port, "ca": ca_cert, "dir": directory}
    if args.connect_proxy:
        def log(kind, line):
            if args.log:
                with server.log_lock, open(args.log, "a") as f:
                    f.write(json.dumps({"path": line, "headers": {}}) + "\n")
        proxy = ConnectProxy(port, log)
        threading.Thread(target=proxy.serve_forever, daemon=True).start()
        ready["proxy_port"] = proxy.server_address[1]
    print(json.dumps(ready), flush=True)
    if args.watch_stdin:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    server.serve_forever()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "keygen":
        key, pub = make_signing_key(sys.argv[2])
        print(pub)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "sign":
        print(sign_file(sys.argv[2], sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description="Loopback HTTPS server for tests")
    parser.add_argument("--dir", help="folder for the certificates (default: a new one)")
    parser.add_argument("--root", help="folder whose files are served")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert-host", action="append",
                        help="name or address in the server certificate (repeatable; "
                             "default localhost and 127.0.0.1)")
    parser.add_argument("--log", help="append one JSON line per request (path, headers)")
    parser.add_argument("--connect-proxy", action="store_true",
                        help="also run a plain-HTTP CONNECT proxy to this server "
                             "(its port is \"proxy_port\" in the ready line)")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="end when standard input reaches its end")
    serve(parser.parse_args())


if __name__ == "__main__":
    main()
