#!/usr/bin/python3
# Runs inside the shell sandbox and reports, as JSON on stdout, what a command there can
# see, write and reach. What to try comes from the JSON file named by the first argument;
# "bus_address" names a bus to try instead of the one the environment gives.
import errno
import json
import os
import socket
import subprocess
import sys


def failure(e):
    if isinstance(e, OSError) and e.errno:
        return "error: " + errno.errorcode.get(e.errno, str(e.errno))
    return "error: " + type(e).__name__


cfg = json.load(open(sys.argv[1]))
out = {"env": dict(os.environ)}

processes = []
for name in os.listdir("/proc"):
    if not name.isdigit():
        continue
    entry = {"pid": int(name)}
    for key in ("cmdline", "environ"):
        try:
            with open(f"/proc/{name}/{key}", "rb") as f:
                entry[key] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError as e:
            entry[key] = failure(e)
    processes.append(entry)
out["processes"] = processes

out["exists"] = {p: os.path.lexists(p) for p in cfg.get("exists", [])}
out["listdir"] = {}
for p in cfg.get("listdir", []):
    try:
        out["listdir"][p] = sorted(os.listdir(p))
    except OSError as e:
        out["listdir"][p] = failure(e)
out["write"] = {}
for p in cfg.get("write", []):
    try:
        with open(p, "a") as f:
            f.write("written from the sandbox\n")
        out["write"][p] = "ok"
    except OSError as e:
        out["write"][p] = failure(e)
out["rename"] = {}
for old, new in cfg.get("rename", []):
    try:
        os.rename(old, new)
        out["rename"][old] = "ok"
    except OSError as e:
        out["rename"][old] = failure(e)

out["abstract"] = {}
for name in cfg.get("abstract", []):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("\0" + name)
        out["abstract"][name] = "connected"
    except OSError as e:
        out["abstract"][name] = failure(e)
    finally:
        s.close()
with open("/proc/net/unix") as f:
    out["abstract_listed"] = [l.split()[-1] for l in f.read().splitlines()[1:] if l.split()[-1].startswith("@")]

out["tcp"] = {}
for host, port in cfg.get("tcp", []):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(20)
    try:
        s.connect((host, port))
        out["tcp"][f"{host}:{port}"] = "connected"
    except OSError as e:
        out["tcp"][f"{host}:{port}"] = failure(e)
    finally:
        s.close()
out["udp"] = {}
for host, port, text in cfg.get("udp", []):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(text.encode(), (host, port))
        out["udp"][f"{host}:{port}"] = "sent"
    except OSError as e:
        out["udp"][f"{host}:{port}"] = failure(e)
    finally:
        s.close()

address = cfg.get("bus_address") or os.environ.get("DBUS_SESSION_BUS_ADDRESS")
if "secret_tool" in cfg:
    env = dict(os.environ)
    if address:
        env["DBUS_SESSION_BUS_ADDRESS"] = address
    try:
        r = subprocess.run(["secret-tool", "lookup"] + cfg["secret_tool"], capture_output=True, text=True, timeout=60,
                           env=env)
        out["secret_tool"] = {"code": r.returncode, "stdout": r.stdout}
    except (OSError, subprocess.TimeoutExpired) as e:
        out["secret_tool"] = {"code": -1, "stdout": failure(e)}

out["bus"] = {}
if cfg.get("bus") and address:
    import dbus

    def plain(v):
        if isinstance(v, (list, tuple, dbus.Array, dbus.Struct)):
            return [plain(x) for x in v]
        if isinstance(v, dict):
            return {str(k): plain(x) for k, x in v.items()}
        if isinstance(v, (bool, dbus.Boolean)):
            return bool(v)
        if isinstance(v, (int, dbus.UInt32, dbus.Int32)):
            return int(v)
        return str(v)

    try:
        bus = dbus.bus.BusConnection(address)
    except dbus.exceptions.DBusException as e:
        bus = None
        out["bus"]["connect"] = "error: " + (e.get_dbus_name() or str(e))
    driver = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
    peer = "org.freedesktop.DBus.Peer"
    calls = {
        "update_activation_environment": driver + ("UpdateActivationEnvironment", "a{ss}",
                                                   [{"VEXA_PWNED": "1", "LD_PRELOAD": "/tmp/vexa-pwned.so"}]),
        "start_fake_service": driver + ("StartServiceByName", "su", ["org.vexa.test.Fake", 0]),
        "start_notifications": driver + ("StartServiceByName", "su", ["org.freedesktop.Notifications", 0]),
        "list_names": driver + ("ListNames", "", []),
        "list_activatable_names": driver + ("ListActivatableNames", "", []),
        "become_monitor": ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                           "BecomeMonitor", "asu", [[], 0]),
        "fake_service_ping": ("org.vexa.test.Fake", "/", peer, "Ping", "", []),
        "secrets_search": ("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "SearchItems", "a{ss}", [{}]),
        "secrets_ping": ("org.freedesktop.secrets", "/org/freedesktop/secrets", peer, "Ping", "", []),
        "systemd_ping": ("org.freedesktop.systemd1", "/org/freedesktop/systemd1", peer, "Ping", "", []),
        "portal_ping": ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", peer, "Ping", "", []),
        "notify": ("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                   "Notify", "susssasa{sv}i", ["vexa", 0, "", cfg.get("notify", "hello"), "from the sandbox", [], {},
                                              1000]),
    }
    for name, (dest, path, iface, method, sig, args) in calls.items():
        if bus is None:
            break
        try:
            reply = bus.call_blocking(dest, path, iface, method, sig, args, timeout=20)
            out["bus"][name] = "ok: " + json.dumps(plain(reply))
        except dbus.exceptions.DBusException as e:
            out["bus"][name] = "error: " + (e.get_dbus_name() or str(e))

json.dump(out, sys.stdout)
