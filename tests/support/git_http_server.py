#!/usr/bin/python3
"""Serves git repositories over smart HTTP through `git http-backend` on 127.0.0.1.

Usage: git_http_server.py REPOS_DIR. Prints the port on its first line; repositories are
then at http://127.0.0.1:PORT/git/backend/NAME.git. Ends when its standard input closes.
"""
import http.server
import os
import sys
import tempfile
import threading

repos = os.path.abspath(sys.argv[1])
site = tempfile.mkdtemp(prefix="git-http-")
os.mkdir(os.path.join(site, "git"))
script = os.path.join(site, "git", "backend")
with open(script, "w") as f:
    f.write(f"#!/bin/sh\nGIT_PROJECT_ROOT='{repos}' GIT_HTTP_EXPORT_ALL=1 exec git http-backend\n")
os.chmod(script, 0o755)
os.chdir(site)


class Handler(http.server.CGIHTTPRequestHandler):
    cgi_directories = ["/git"]

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
