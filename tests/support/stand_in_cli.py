#!/usr/bin/python3
"""A scripted stand-in for a CLI coding agent.

It runs inside the agent's wall, which shows the folders of the search path but not what a
version manager's shim there leads to: hence the system's interpreter by its path.

STAND_IN_CLI_DIR (or CLAUDE_, CODEX_ or OPENCODE_STAND_IN_CLI_DIR) names a folder. Call n (counted from 1) records its arguments, some of
its environment and its working directory in call-<n>.json and what it read on standard
input in stdin-<n>.txt, then follows plan-<n>.json (or plan.json):

  {"stdout": [...lines], "stderr": [...lines], "exit": 0, "signal": "KILL",
   "read_stdin": true, "flood_stdout": 0, "grandchild": false, "hang": false}
      writes flood_stdout bytes of blank lines first, reads its input to the end (unless
      read_stdin is false), prints the lines, may leave a grandchild holding its output,
      then exits, kills itself or hangs.

  {"probe": {"read": [paths], "write": [paths], "overwrite": [paths], "plant": [paths],
             "put": {path: text}, "keep_times": [paths], "move": [[from, to]],
             "connect": [[host, port]], "http": [urls], "abstract": [names], "env": [names]}}
      before anything else, tries each (reading a file, creating one, replacing one's text,
      writing one with the folders that lead to it, with its times as they were for those
      of keep_times, renaming an entry, a TCP connection, a connection to an abstract Unix
      socket, a GET) as a tool of the agent's own would, and
      writes what came of each to probe-<n>.json: {"read": {path: text or "error: ..."},
      ...}; the moves under "move", keyed "from -> to", the GETs under "connect" by their
      URL; under "env" each variable's value (null when unset). "{session}" in a planted or
      put path stands for the session it was given
      (--session-id, --resume or --session). "{record}" in a line of its output (plain mode)
      stands for {"argv": ..., "probe": ...} of the call, as JSON inside a JSON string: what
      a call that leaves nothing behind (a summarizer's) tells.

The record also holds the process's own command line as the system shows it (cmdline)
and the files it was pointed at (files: the MCP configuration, the system prompt file,
Codex's instructions file), with their content and mode.

  {"mode": "claude", "chunks": 3, "delay": 0.2, "read_delay": 0, "hold_input": false}
      speaks stream-json input and output like Claude Code: answers each user line with
      a streamed reply and a result, ends a reply early on an interrupt request, and
      exits when its input ends; it starts reading read_delay seconds late. Every user
      text it receives goes to received.txt (a line that is not JSON ends it with status 5).
      With hold_input, after its first line it reads nothing more until its input pipe is
      full (the writer is then blocked in a write), creates input-full, and goes on once
      a file named go exists.
"""
import fcntl
import json
import os
import queue
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

# Each agent's wall passes only that agent's own variables: one name per agent. A wall that
# shows none of those folders (a summarizer's, granted nothing) finds its plans in the
# folder of CLAUDE_STAND_IN_CLI_SHOWN_DIR, which lies in the agent's own state.
DIR_VARIABLES = ("STAND_IN_CLI_DIR", "CLAUDE_STAND_IN_CLI_DIR", "CODEX_STAND_IN_CLI_DIR", "OPENCODE_STAND_IN_CLI_DIR",
                 "CLAUDE_STAND_IN_CLI_SHOWN_DIR")
DIR = next(os.environ[n] for n in DIR_VARIABLES if os.environ.get(n) and os.path.isdir(os.environ[n]))
# What "{record}" in an output line stands for: this call's arguments and what its probe found.
RECORD = {}
F_GETPIPE_SZ = 1032


def next_call():
    path = os.path.join(DIR, "count")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    import fcntl
    fcntl.flock(fd, fcntl.LOCK_EX)
    data = os.read(fd, 32)
    n = int(data or b"0") + 1
    os.lseek(fd, 0, 0)
    os.ftruncate(fd, 0)
    os.write(fd, str(n).encode())
    fcntl.flock(fd, fcntl.LOCK_UN)
    os.close(fd)
    return n


def write_whole(name, text):
    """Writes a file that a waiting test reads as soon as it exists: never seen empty."""
    path = os.path.join(DIR, name)
    with open(path + ".part", "w") as f:
        f.write(text)
    os.replace(path + ".part", path)


def out(obj):
    sys.stdout.write(obj if isinstance(obj, str) else json.dumps(obj))
    sys.stdout.write("\n")
    sys.stdout.flush()


def plain_mode(n, plan):
    flood = plan.get("flood_stdout", 0)
    while flood > 0:
        line = " " * min(99, flood - 1) + "\n"
        sys.stdout.write(line)
        flood -= len(line)
    sys.stdout.flush()
    if plan.get("read_stdin", True):
        # Stream-json input stays open for later messages: the first line is the prompt.
        streaming = "--input-format" in sys.argv and "stream-json" in sys.argv
        data = sys.stdin.readline() if streaming else sys.stdin.read()
        with open(os.path.join(DIR, "stdin-%d.txt" % n), "w") as f:
            f.write(data)
    for line in plan.get("stdout", []):
        out(line.replace("{record}", json.dumps(json.dumps(RECORD))[1:-1]) if isinstance(line, str) else line)
    for line in plan.get("stderr", []):
        sys.stderr.write(line + "\n")
    sys.stderr.flush()
    if plan.get("grandchild"):
        child = subprocess.Popen(["sleep", "300"], stdout=sys.stdout, stderr=sys.stderr)
        write_whole("grandchild.pid", str(child.pid))
    if plan.get("hang"):
        write_whole("pid-%d" % n, str(os.getpid()))
        while True:
            time.sleep(1)
    if plan.get("signal"):
        os.kill(os.getpid(), getattr(signal, "SIG" + plan["signal"]))
    os._exit(plan.get("exit", 0))


def claude_mode(n, plan):
    lines = queue.Queue()

    def hold():
        while True:
            avail = struct.unpack("i", fcntl.ioctl(0, termios.FIONREAD, b"\0\0\0\0"))[0]
            if avail >= fcntl.fcntl(0, F_GETPIPE_SZ):
                break
            time.sleep(0.01)
        write_whole("input-full", "")
        while not os.path.exists(os.path.join(DIR, "go")):
            time.sleep(0.01)

    def reader():
        time.sleep(plan.get("read_delay", 0))
        if plan.get("hold_input", False):
            # Byte by byte, so the first line read leaves what follows it in the pipe.
            first = b""
            while not first.endswith(b"\n"):
                byte = os.read(0, 1)
                if not byte:
                    break
                first += byte
            if first:
                lines.put(first.decode())
            hold()
        for line in sys.stdin:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=reader, daemon=True).start()
    waiting = []
    chunks = plan.get("chunks", 3)
    delay = plan.get("delay", 0.2)

    def take(block):
        if waiting:
            return waiting.pop(0)
        try:
            return lines.get(block)
        except queue.Empty:
            return ""

    def reply(text):
        out({"type": "system", "subtype": "init", "session_id": "s"})
        out({"type": "stream_event", "event": {"type": "message_start", "message": {"usage": {"input_tokens": 10}}}})
        out({"type": "stream_event", "event": {"type": "content_block_start", "index": 0, "content_block": {"type": "text"}}})
        for i in range(chunks):
            time.sleep(delay)
            while True:
                # Only what came in since: lines already set aside wait for their turn.
                try:
                    line = lines.get(False)
                except queue.Empty:
                    break
                if not line:
                    if line is None:
                        waiting.append(None)
                    break
                msg = json.loads(line)
                if msg.get("type") == "control_request":
                    out({"type": "result", "subtype": "error_during_execution", "is_error": True,
                         "usage": {"input_tokens": 10, "output_tokens": i}})
                    return
                waiting.append(line)
            out({"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": "[%s:%d]" % (text, i)}}})
        out({"type": "stream_event", "event": {"type": "content_block_stop", "index": 0}})
        out({"type": "stream_event", "event": {"type": "message_delta", "usage": {"output_tokens": 5}}})
        out({"type": "result", "subtype": "success", "is_error": False, "result": "done",
             "usage": {"input_tokens": 10, "output_tokens": 5}})

    while True:
        line = take(True)
        if line is None:
            break
        if not line.strip():
            continue
        try:
            msg = json.loads(line)
        except ValueError:
            os._exit(5)
        if msg.get("type") != "user":
            continue
        text = "".join(b.get("text", "") for b in msg["message"]["content"] if b.get("type") == "text")
        with open(os.path.join(DIR, "received.txt"), "a") as f:
            f.write(json.dumps(text) + "\n")
        reply(text)
    os._exit(0)


def probe(n, plan):
    import socket
    what = plan.get("probe")
    if not what:
        return
    result = {"read": {}, "write": {}, "move": {}, "connect": {}, "abstract": {}, "env": {}}
    # "{session}" in a path: the session it was told to start or resume.
    session = None
    for flag in ("--session-id", "--resume", "--session"):
        if flag in sys.argv[:-1]:
            session = sys.argv[sys.argv.index(flag) + 1]

    def at(path):
        return path.replace("{session}", session or "no-session")

    def attempt(kind, key, fn):
        try:
            result[kind][key] = fn()
        except Exception as e:  # what the agent would see
            result[kind][key] = "error: %s" % e

    def read(path):
        with open(path) as f:
            return f.read()

    def write(path, mode="x"):
        with open(path, mode) as f:
            f.write("planted")
        return "written"

    def plant(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return write(path, "w")

    def put(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return "written"

    def move(src, dst):
        os.rename(src, dst)
        return "moved"

    def connect(host, port):
        with socket.create_connection((host, port), timeout=5):
            return "connected"

    def http(url):
        import urllib.request
        with urllib.request.urlopen(url, timeout=5) as r:
            return "status %d" % r.status

    def abstract(name):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect("\0" + name)
            return "connected"

    for path in what.get("read", []):
        attempt("read", path, lambda: read(path))
    for path in what.get("write", []):
        attempt("write", path, lambda: write(path))
    for path in what.get("overwrite", []):
        attempt("write", path, lambda: write(path, "w"))
    for path in what.get("plant", []):
        attempt("write", path, lambda: plant(at(path)))
    kept = {}
    for path in what.get("keep_times", []):
        st = os.stat(path)
        kept[path] = (st.st_atime_ns, st.st_mtime_ns)
    for path, text in what.get("put", {}).items():
        attempt("write", path, lambda: put(at(path), text))
    for path, times in kept.items():
        os.utime(path, ns=times)
    for name in what.get("env", []):
        result["env"][name] = os.environ.get(name)
    for src, dst in what.get("move", []):
        attempt("move", "%s -> %s" % (src, dst), lambda: move(src, dst))
    for host, port in what.get("connect", []):
        attempt("connect", "%s:%d" % (host, port), lambda: connect(host, port))
    for url in what.get("http", []):
        attempt("connect", url, lambda: http(url))
    for name in what.get("abstract", []):
        attempt("abstract", name, lambda: abstract(name))
    write_whole("probe-%d.json" % n, json.dumps(result))
    RECORD["probe"] = result


def main():
    n = next_call()
    keep = {k: v for k, v in os.environ.items()
            if k.startswith(("MCP_", "VEXA_MCP", "OPENCODE_", "CLAUDE_", "ENABLE_")) and k not in DIR_VARIABLES}
    record = {"argv": sys.argv[1:], "env": keep, "cwd": os.getcwd()}
    if "--mcp-config" in sys.argv:
        config = sys.argv[sys.argv.index("--mcp-config") + 1]
        with open(config) as c:
            record["mcp_config"] = json.load(c)
        record["mcp_config_mode"] = os.stat(config).st_mode & 0o777
        record["mcp_config_dir_mode"] = os.stat(os.path.dirname(config)).st_mode & 0o777
    with open("/proc/self/cmdline", "rb") as c:
        record["cmdline"] = c.read().decode("utf-8", "replace").replace("\0", " ")
    files = {}
    for flag in ("--mcp-config", "--system-prompt-file"):
        if flag in sys.argv:
            files[flag] = sys.argv[sys.argv.index(flag) + 1]
    for arg in sys.argv:
        if arg.startswith("model_instructions_file="):
            files["model_instructions_file"] = json.loads(arg.split("=", 1)[1])
    record["files"] = {}
    for name, path in files.items():
        with open(path) as c:
            record["files"][name] = {"path": path, "content": c.read(), "mode": os.stat(path).st_mode & 0o777}
    write_whole("call-%d.json" % n, json.dumps(record))
    RECORD["argv"] = record["argv"]
    path = os.path.join(DIR, "plan-%d.json" % n)
    if not os.path.exists(path):
        path = os.path.join(DIR, "plan.json")
    with open(path) as f:
        plan = json.load(f)
    probe(n, plan)
    if plan.get("mode") == "claude":
        claude_mode(n, plan)
    else:
        plain_mode(n, plan)


main()
