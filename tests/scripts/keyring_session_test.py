#!/usr/bin/env python3
# scripts/keyring_session.sh on a machine without a desktop session (no session bus): a key
# the app saves goes into the user's own login keyring, encrypted, and is read back by the
# next run, a restart of the daemon; a wrong password runs nothing; an empty one makes no
# keyring. Usage: keyring_session_test.py SOURCE_DIR CREDENTIAL_PROBE
import os, subprocess, sys, tempfile
from pathlib import Path

root, probe = Path(sys.argv[1]), sys.argv[2]
script = root / "scripts/keyring_session.sh"
secret = "sk-keyring-session-0123456789"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


with tempfile.TemporaryDirectory() as tmp:
    home = Path(tmp) / "home"
    home.mkdir()
    runtime = Path(tmp) / "run"
    runtime.mkdir(mode=0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "GNOME_KEYRING"))}
    scratch = Path(tmp) / "tmp"
    scratch.mkdir()
    env.update(HOME=str(home), XDG_RUNTIME_DIR=str(runtime), TMPDIR=str(scratch))
    keyring = home / ".local/share/keyrings/login.keyring"

    def run(password, *command):
        r = subprocess.run(["bash", str(script), *command], input=password + "\n", env=env,
                           capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout.strip(), r.stderr

    code, out, err = run("", probe, "store", "provider-connection::k", secret)
    check(code == 1 and "unencrypted" in err and out == "", f"an empty password is refused: {code} {out!r} {err}")
    check(not keyring.exists(), "an empty password makes no keyring")

    code, out, err = run("correct horse battery", probe, "store", "provider-connection::k", secret)
    check(code == 0 and out == "ok", f"the first run makes the keyring and stores the key: {code} {out!r} {err}")
    check(keyring.read_bytes().startswith(b"GnomeKeyring"), "the keyring is encrypted")
    plain = [str(p) for p in home.rglob("*") if p.is_file() and secret.encode() in p.read_bytes()]
    check(plain == [], f"the key sits in no plain file: {plain}")

    code, out, err = run("correct horse battery", probe, "read", "provider-connection::k")
    check(code == 0 and out == secret, f"the next run reads the key back: {code} {out!r} {err}")

    marker = Path(tmp) / "ran"
    code, out, err = run("wrong horse", "touch", str(marker))
    check(code == 1 and "did not unlock" in err, f"a wrong password is said: {code} {err}")
    check(not marker.exists(), "a wrong password runs nothing")
    check(not any(scratch.iterdir()), f"the runs leave nothing in the temporary folder: {list(scratch.iterdir())}")

for f in failures:
    print("FAILED:", f)
if not failures:
    print("keyring_session: an empty password made no keyring, the key was stored encrypted and read back after a "
          "restart, a wrong password ran nothing")
sys.exit(1 if failures else 0)
