#!/usr/bin/env python3
"""Sends a server the largest bodies its branding upload accepts, in the shapes that cost a JSON reader the most
memory per byte, without credentials, and measures the server's resident memory (PID's /proc status) meanwhile.

    hostile_bodies.py HOST PORT PID TOKEN_FILE

For each shape ([{},{},...], [[],[],...], {"a0":0,"a1":0,...}): PARALLEL (8) connections each send one body of
exactly the method's limit at once, and each must be refused. Then it waits up to 10 s for the server's VmRSS to
come back within 64 MiB of where it was, and finally uploads a real branding of the largest size (three images of
10 MiB each) with the session token read from TOKEN_FILE, which must succeed.

Prints one line: refused=<n of 24> peak_rise_kb=<n> settle_s=<s or "none"> rss_before_kb=<n> rss_after_kb=<n>
upload=ok|failed upload_s=<s>
"""
import base64
import os
import socket
import sys
import threading
import time

LIMIT = 42_205_184
PARALLEL = 8
IMAGE_BYTES = 10 * 1024 * 1024
SETTLE_KB = 64 * 1024


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def reset_peak(pid):
    # Writing 5 sets the process's peak resident size (VmHWM) back to its present size.
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")


def padded(open_text, items, close_text):
    """open_text, the items joined with commas as long as they fit, close_text; blanks make up the exact limit."""
    parts = [open_text]
    size = len(open_text) + len(close_text)
    for item in items:
        extra = len(item) + (1 if len(parts) > 1 else 0)
        if size + extra > LIMIT:
            break
        if len(parts) > 1:
            parts.append(",")
        parts.append(item)
        size += extra
    parts.append(" " * (LIMIT - size))
    parts.append(close_text)
    body = "".join(parts).encode()
    assert len(body) == LIMIT
    return body


def repeated(item):
    while True:
        yield item


def numbered_members():
    i = 0
    while True:
        yield f'"a{i}":0'
        i += 1


def post(host, port, path, body, timeout=120):
    """Sends one POST and returns the reply's body, or None when no whole reply came."""
    head = (f"POST {path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection((host, port), timeout=timeout) as sock:
        try:
            sock.sendall(head + body)
        except OSError:
            pass  # a refusal may come before the whole body went
        data = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    _, sep, reply = data.partition(b"\r\n\r\n")
    return reply.decode(errors="replace") if sep else None


def main():
    host, port, pid, token_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    shapes = [padded("[", repeated("{}"), "]"), padded("[", repeated("[]"), "]"),
              padded("{", numbered_members(), "}")]
    before = status_kb(pid, "VmRSS")
    reset_peak(pid)
    refused = 0
    for body in shapes:
        replies = [None] * PARALLEL

        def send(i, body=body):
            replies[i] = post(host, port, "/w_set_instance_assets", body)

        threads = [threading.Thread(target=send, args=(i,)) for i in range(PARALLEL)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        refused += sum(1 for reply in replies if reply is not None and '"_status": "ERR"' in reply)
    peak = status_kb(pid, "VmHWM")

    start = time.monotonic()
    settle = None
    while time.monotonic() - start < 10:
        if status_kb(pid, "VmRSS") - before < SETTLE_KB:
            settle = time.monotonic() - start
            break
        time.sleep(0.1)
    after = status_kb(pid, "VmRSS")

    with open(token_file) as f:
        token = f.read().strip()
    image = base64.b64encode(os.urandom(IMAGE_BYTES)).decode()
    images = ",".join(f'"{name}":{{"mime":"image/png","bytes_b64":"{image}"}}'
                      for name in ("logo", "background", "favicon"))
    upload = (f'{{"_token":"{token}","instance_name":"Bench","system_label":"Bench","login_tagline":"Bench",'
              f'"images":{{{images}}}}}').encode()
    assert len(upload) <= LIMIT
    upload_start = time.monotonic()
    reply = post(host, port, "/w_set_instance_assets", upload)
    upload_s = time.monotonic() - upload_start
    upload_ok = reply is not None and '"_status": "OK"' in reply

    print(f"refused={refused} peak_rise_kb={peak - before} settle_s="
          f"{'none' if settle is None else f'{settle:.1f}'} rss_before_kb={before} rss_after_kb={after} "
          f"upload={'ok' if upload_ok else 'failed'} upload_s={upload_s:.1f}")


if __name__ == "__main__":
    main()
