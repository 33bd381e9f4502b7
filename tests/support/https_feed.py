#!/usr/bin/env python3
"""A small HTTPS file server for the update tests: a release feed on 127.0.0.1.

Usage: https_feed.py ROOT CERT KEY. Prints the port it listens on, then serves ROOT:
- the query string is ignored; a folder is answered with its index.json;
- NAME.redirect beside a missing NAME answers 302 to the address it holds;
- NAME.type beside NAME sets the content type (default: json for .json and extension-less
  names, octet-stream otherwise);
- anything else missing is a 404.
"""
import http.server
import os
import ssl
import sys
import urllib.parse

root, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        local = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not (local == os.path.realpath(root) or local.startswith(os.path.realpath(root) + os.sep)):
            self.send_error(404)
            return
        if os.path.isdir(local):
            local = os.path.join(local, "index.json")
        if not os.path.isfile(local):
            if os.path.isfile(local + ".redirect"):
                with open(local + ".redirect") as f:
                    target = f.read().strip()
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_error(404)
            return
        if os.path.isfile(local + ".type"):
            with open(local + ".type") as f:
                content_type = f.read().strip()
        elif local.endswith(".json") or "." not in os.path.basename(local):
            content_type = "application/json"
        else:
            content_type = "application/octet-stream"
        with open(local, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
