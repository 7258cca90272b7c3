# Loopback test server for web-job tests: serves this directory, never answers /hang (a page
# that includes it never fires its load event), and answers /redirect?to=<url> with a 302 to that
# URL. Prints its port once listening, then a line "hang" for each request to /hang it holds.
import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/hang"):
            print("hang", flush=True)
            time.sleep(3600)
            return
        if self.path.startswith("/redirect"):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            self.send_response(302)
            self.send_header("Location", query.get("to", ["/"])[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


os.chdir(os.path.dirname(os.path.abspath(__file__)))
srv = Server(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
