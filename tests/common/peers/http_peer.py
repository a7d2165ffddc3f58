"""Test peer: an HTTP server (HTTPS with --cert and --key) on a loopback address.

Prints "port N" once it listens and ends by itself after --lifetime seconds,
whatever the test does. Each request it has read whole is written, as it came
(request line, header lines in their order, blank line, body), to
request-N.raw in the --record folder before it is answered, so a test that
got the answer can read what was sent.

Answers: --status, --header (repeatable) and --body, or --body-size bytes of
"x", or the bytes of the file --body-file. --redirect URL answers every path but "/final" with 302 to the URL, in
which "{port}" stands for the peer's own port.
--stall reads the request and never answers. --read-rate limits how fast a
request body is read (bytes per second). --silent accepts connections and
never speaks, not even the TLS handshake.
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--cert", default="")
    parser.add_argument("--key", default="")
    parser.add_argument("--record", default="")
    parser.add_argument("--lifetime", type=float, default=20.0)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--body", default="")
    parser.add_argument("--body-size", type=int, default=-1)
    parser.add_argument("--body-file", default="")
    parser.add_argument("--redirect", default="")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--read-rate", type=int, default=0)
    parser.add_argument("--silent", action="store_true")
    options = parser.parse_args()

    threading.Timer(options.lifetime, lambda: os._exit(0)).start()

    if options.silent:
        listener = socket.socket()
        listener.bind((options.address, 0))
        listener.listen(8)
        print("port %d" % listener.getsockname()[1], flush=True)
        held = []
        while True:
            held.append(listener.accept()[0])

    lock = threading.Lock()
    count = [0]

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def read_body(self):
            length = int(self.headers.get("Content-Length", "0"))
            chunks = []
            while length > 0:
                piece = self.rfile.read(min(length, 16384))
                if not piece:
                    break
                chunks.append(piece)
                length -= len(piece)
                if options.read_rate:
                    time.sleep(len(piece) / options.read_rate)
            return b"".join(chunks)

        def record(self, body):
            if not options.record:
                return
            with lock:
                count[0] += 1
                number = count[0]
            head = self.requestline + "\r\n"
            for name, value in self.headers.items():
                head += "%s: %s\r\n" % (name, value)
            head += "\r\n"
            path = os.path.join(options.record, "request-%d.raw" % number)
            with open(path + ".part", "wb") as out:
                out.write(head.encode("latin-1") + body)
            os.rename(path + ".part", path)

        def answer(self):
            body = self.read_body()
            self.record(body)
            if options.stall:
                time.sleep(options.lifetime)
                return
            if options.redirect and self.path != "/final":
                status, headers, content = 302, ["Location: " + options.redirect], b""
            else:
                status, headers = options.status, options.header
                if options.body_size >= 0:
                    content = b"x" * options.body_size
                elif options.body_file:
                    with open(options.body_file, "rb") as source:
                        content = source.read()
                else:
                    content = options.body.encode("utf-8")
            self.send_response(status)
            for line in headers:
                name, _, value = line.partition(":")
                self.send_header(name.strip(), value.strip())
            self.send_header("Content-Length", str(len(content)))
            self.end_headers()
            self.wfile.write(content)

        do_GET = answer
        do_POST = answer
        do_PUT = answer

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def server_bind(self):
            # A small receive buffer, so that a slowly read upload is felt by
            # the sender rather than swallowed by the kernel.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            super().server_bind()

    server = Server((options.address, 0), Handler)
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    options.redirect = options.redirect.replace("{port}", str(port))
    print("port %d" % port, flush=True)
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    sys.exit(main())
