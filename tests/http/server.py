#!/usr/bin/env python3
"""Loopback HTTP/1.1 server for the HTTP exchange tests and the benchmark.

It writes raw bytes, so it can also send what a well-behaved server never would (malformed status
lines, too many headers, stalled or truncated bodies, gzip bombs). Each connection carries one
request and is closed after the answer.

    server.py [--port N] [--tls CERT KEY]

prints "PORT <n>" on its first line once it listens (N = 0 picks a free port) and runs until it is
killed. Routes (query strings are ignored unless named):

    /echo                 200 JSON: method, target, headers (as received), body, body_len
    /html404              404 with an HTML page
    /headers              mixed-case names, a repeated header, Cyrillic, empty and padded values
    /headers-ascii        "profile-title" in plain ASCII (base64 form)
    /headers/N            N header lines
    /cp1251               windows-1251 body that names its charset
    /gzip, /xgzip         gzip body (content encoding gzip / x-gzip)
    /bytes/N              N bytes of "a"; /gzbytes/N the same gzip-encoded
    /text/N               N bytes of subscription-like base64 text, gzip-encoded
    /stall                head, 10 bytes of a 1000-byte body, then nothing
    /truncated            head announcing 1000 bytes, 10 bytes, then the connection closes
    /never                reads the request and never answers
    /close                closes without answering
    /r/CODE/N             N redirects in a row with status CODE, then 200 "final"
    /to?code=C&url=U      one redirect with status C (default 302) to U
    /204                  204 without body
    /bomb                 gzip stream of 1 GiB of zeros
    /badstatus, /garbage  malformed status lines
    /delay/MS             answers after MS milliseconds
    /concurrent/MS        answers after MS milliseconds with the most requests of this route
                          that were ever being answered at once: {"peak": N}
"""

import argparse
import asyncio
import base64
import gzip
import json
import os
import signal
import ssl
import sys
import urllib.parse
import zlib

CYRILLIC = "Моя подписка"


def response(status, reason, headers=(), body=b""):
    data = f"HTTP/1.1 {status} {reason}\r\n".encode()
    for k, v in headers:
        data += k.encode() + b": " + (v if isinstance(v, bytes) else v.encode("latin-1")) + b"\r\n"
    return data + b"\r\n" + body


def simple(status, reason, body, ctype="text/plain", extra=()):
    headers = [("Content-Type", ctype), ("Content-Length", str(len(body)))] + list(extra)
    return response(status, reason, headers, body)


_text_cache = {}
_concurrent = {"now": 0, "peak": 0}


def sub_text(n):
    # Base64-looking lines compress about as well as a real subscription does.
    if n not in _text_cache:
        raw = base64.b64encode(os.urandom(n * 3 // 4 + 3)).decode()
        lines = [raw[i:i + 76] for i in range(0, len(raw), 76)]
        text = "\n".join(lines).encode()[:n]
        _text_cache[n] = gzip.compress(text, 6)
    return _text_cache[n]


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        k, _, v = line.partition(":")
        headers.append([k, v.strip()])
    length = 0
    for k, v in headers:
        if k.lower() == "content-length":
            length = int(v)
    body = await reader.readexactly(length) if length else b""
    return method, target, headers, body, any(k.lower() == "content-length" for k, _ in headers)


async def handle(reader, writer):
    try:
        method, target, headers, body, has_len = await read_request(reader)
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        writer.close()
        return
    url = urllib.parse.urlsplit(target)
    path = url.path
    query = dict(urllib.parse.parse_qsl(url.query))
    parts = path.strip("/").split("/")
    out = None
    try:
        if path == "/echo" or (path.startswith("/echo") and not path.startswith("/echo/")):
            doc = {"method": method, "target": target, "headers": headers,
                   "body": body.decode("utf-8", "replace"), "body_len": len(body),
                   "content_length_sent": has_len}
            out = simple(200, "OK", json.dumps(doc).encode(), "application/json")
        elif path == "/html404":
            page = b"<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>"
            out = simple(404, "Not Found", page, "text/html; charset=utf-8")
        elif path == "/headers":
            hs = [("Content-Type", "text/plain"),
                  ("Subscription-Userinfo", "upload=1; download=2; total=3; expire=4"),
                  ("X-Repeat", "a"), ("x-repeat", "b"),
                  ("Profile-Title", CYRILLIC.encode("utf-8")),
                  ("X-Empty", ""),
                  ("X-Padded", b"  \t padded value \t "),
                  ("X-Bad-First", "Привет".encode("utf-8")), ("X-Bad-First", "fine"),
                  ("X-Latin1", "caf\u00e9".encode("latin-1")),
                  ("X-Control", b"a\x01b"),
                  ("X-Tab-Inside", b"a\tb"),
                  ("Bad Name", "ignored"),
                  ("Content-Length", "2")]
            out = response(200, "OK", hs, b"ok")
        elif path == "/headers-ascii":
            out = simple(200, "OK", b"ok", extra=[("profile-title", "base64:0JzQvtGPINC/0L7QtNC/0LjRgdC60LA=")])
        elif parts[0] == "headers" and len(parts) == 2:
            n = int(parts[1])
            hs = [("Content-Length", "2")] + [(f"X-H{i}", str(i)) for i in range(1, n)]
            out = response(200, "OK", hs, b"ok")
        elif path == "/cp1251":
            out = simple(200, "OK", "Привет, мир".encode("cp1251") + b" ok",
                         "text/plain; charset=windows-1251")
        elif path in ("/gzip", "/xgzip"):
            enc = "gzip" if path == "/gzip" else "x-gzip"
            data = gzip.compress(("сжатый текст " * 1000).encode())
            out = simple(200, "OK", data, extra=[("Content-Encoding", enc)])
        elif parts[0] == "bytes" and len(parts) == 2:
            out = simple(200, "OK", b"a" * int(parts[1]))
        elif parts[0] == "gzbytes" and len(parts) == 2:
            out = simple(200, "OK", gzip.compress(b"a" * int(parts[1])),
                         extra=[("Content-Encoding", "gzip")])
        elif parts[0] == "text" and len(parts) == 2:
            out = simple(200, "OK", sub_text(int(parts[1])), extra=[("Content-Encoding", "gzip")])
        elif path == "/stall":
            writer.write(response(200, "OK", [("Content-Length", "1000")], b"x" * 10))
            await writer.drain()
            await reader.read()  # until the client gives up
        elif path == "/truncated":
            out = response(200, "OK", [("Content-Length", "1000")], b"x" * 10)
        elif path == "/never":
            await reader.read()
        elif path == "/close":
            pass
        elif parts[0] == "r" and len(parts) == 3:
            code, n = int(parts[1]), int(parts[2])
            if n > 0:
                out = simple(code, "Redirect", b"moved", extra=[
                    ("Location", f"/r/{code}/{n - 1}"), ("X-Hop", str(n))])
            else:
                out = simple(200, "OK", b"final", extra=[("X-Final", "yes")])
        elif path == "/to":
            out = simple(int(query.get("code", "302")), "Redirect", b"",
                         extra=[("Location", query["url"])])
        elif path == "/204":
            out = response(204, "No Content", [("X-Kind", "empty")])
        elif path == "/bomb":
            writer.write(response(200, "OK", [("Content-Encoding", "gzip"), ("Connection", "close")]))
            comp = zlib.compressobj(9, zlib.DEFLATED, 31)
            zeros = b"\0" * (1 << 20)
            for _ in range(1024):
                writer.write(comp.compress(zeros))
                await writer.drain()
            writer.write(comp.flush())
        elif path == "/badstatus":
            out = b"HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nok"
        elif path == "/garbage":
            out = b"SOMETHING ELSE\r\n\r\n"
        elif parts[0] == "concurrent" and len(parts) == 2:
            _concurrent["now"] += 1
            _concurrent["peak"] = max(_concurrent["peak"], _concurrent["now"])
            try:
                await asyncio.sleep(int(parts[1]) / 1000)
            finally:
                _concurrent["now"] -= 1
            out = simple(200, "OK", b'{"peak":%d}' % _concurrent["peak"], "application/json")
        elif parts[0] == "delay" and len(parts) == 2:
            await asyncio.sleep(int(parts[1]) / 1000)
            out = simple(200, "OK", b'{"delay":%d}' % int(parts[1]), "application/json")
        else:
            out = simple(404, "Not Found", b'{"message":"Resource not found"}', "application/json")
        if out is not None:
            writer.write(out)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = ap.parse_args()
    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*args.tls)
    server = await asyncio.start_server(handle, "127.0.0.1", args.port, backlog=4096,
                                        limit=1 << 20, ssl=ctx, reuse_address=True)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set_result, None)
    async with server:
        await stop


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
