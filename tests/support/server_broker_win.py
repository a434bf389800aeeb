#!/usr/bin/env python3
"""Starts the loopback servers of tests/http/server.py for the Windows tests under Wine, which
cannot start a Linux program themselves.

    server_broker_win.py --port-file FILE

listens on a free loopback port and writes it to FILE. Each connection asks for one server with
one line of JSON, {"args": [...]} (the arguments of server.py; Windows paths such as Z:\\tmp\\x are
turned back into Linux ones; "--self-signed" stands for "--tls" with a certificate for 127.0.0.1
made here), and gets "PORT <n>" or "ERROR <text>". The server runs until the client sends "STOP"
(answered with "STOPPED" once it is gone) or closes the connection.
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.path.join(ROOT, "tests", "http", "server.py")
running = set()  # servers that are up, ended when the broker itself is stopped
running_lock = threading.Lock()


def linux_path(arg):
    m = re.match(r"^[Zz]:\\(.*)$", arg)
    return "/" + m.group(1).replace("\\", "/") if m else arg


def self_signed(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return ["--tls", cert, key]


def serve(conn):
    proc = None
    folder = tempfile.TemporaryDirectory(prefix="bolk-broker-")
    try:
        f = conn.makefile("rwb", buffering=0)
        request = json.loads(f.readline().decode())
        args = []
        for a in request.get("args", []):
            args += self_signed(folder.name) if a == "--self-signed" else [linux_path(a)]
        proc = subprocess.Popen([sys.executable, SERVER] + args, stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        with running_lock:
            running.add(proc)
        first = proc.stdout.readline().decode().strip()
        if not first.startswith("PORT "):
            f.write(b"ERROR the loopback server did not start\n")
            return
        f.write((first + "\n").encode())
        f.readline()  # "STOP", or the end of the connection
        proc.terminate()
        proc.wait()
        f.write(b"STOPPED\n")
    except (OSError, ValueError, subprocess.CalledProcessError):
        pass
    finally:
        if proc:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            with running_lock:
                running.discard(proc)
        conn.close()
        folder.cleanup()


def stop_all(*_):
    with running_lock:
        for proc in running:
            proc.kill()
    sys.exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, stop_all)
    signal.signal(signal.SIGINT, stop_all)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as out:
        out.write(str(s.getsockname()[1]))
    os.replace(tmp, args.port_file)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
