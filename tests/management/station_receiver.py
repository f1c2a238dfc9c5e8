#!/usr/bin/python3
"""A management station's notification receiver for tests: an HTTPS server that logs every
request it gets and answers all of them alike.

  station_receiver.py --cert server.pem --key server.key [--port 0]
                      [--answer 200|500|stall|flood|<code>]
                      [--log FILE]

Prints "listening <port>" once it accepts connections. Each request becomes one JSON line in the
log (standard output without --log): method, target, version, the raw request line, the headers
in their order and spelling, and the body (bytes as Latin-1 text). "stall" answers nothing and
keeps the connection until the client ends it, then logs {"event": "closed"}; "flood" answers
200 and then sends without end until the client ends it, then logs the same. A connection
that fails (a refused TLS handshake) logs {"event": "failed"}.
"""
import argparse
import http.server
import json
import socket
import ssl
import sys
import threading
import time

lock = threading.Lock()
out = sys.stdout


def record(entry):
    entry["time"] = time.time()
    with lock:
        out.write(json.dumps(entry) + "\n")
        out.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    answer = "200"

    def setup(self):
        # The handshake runs in the connection's own thread: a client that stalls or refuses
        # it holds up no one else.
        self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def _serve(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        record({
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "request_line": self.raw_requestline.decode("latin-1"),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        })
        if self.answer == "stall":
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass
            record({"event": "closed", "target": self.path})
            self.close_connection = True
            return
        if self.answer == "flood":
            try:
                self.wfile.write(b"HTTP/1.0 200 OK\r\n\r\n")
                chunk = b"x" * 16384
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass
            record({"event": "closed", "target": self.path})
            self.close_connection = True
            return
        code = int(self.answer)
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.close_connection = True

    do_POST = _serve
    do_HEAD = _serve
    do_GET = _serve


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context):
        self.context = context
        super().__init__(address, Handler)

    def get_request(self):
        sock, address = super().get_request()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        record({"event": "failed", "error": str(sys.exc_info()[1])})


def main():
    global out
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--answer", default="200")
    parser.add_argument("--log")
    args = parser.parse_args()
    if args.answer not in ("stall", "flood"):
        int(args.answer)
    if args.log:
        out = open(args.log, "a", encoding="utf-8")
    Handler.answer = args.answer
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    server = Server((args.host, args.port), context)
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
