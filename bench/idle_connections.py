#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to a server, sends one GET on each and reads its answer, then leaves them all
idle and reports the server's resident memory (VmRSS of PID) before and with them open. With POST_PATH, it then
sends one POST of "{}" to it on a new connection while the others stay open, and says whether it was answered.

    idle_connections.py HOST PORT PATH COUNT PID [POST_PATH]

Prints one line: open=<connections still open> answered=<n> rss_before_kb=<n> rss_idle_kb=<n> [fresh=ok|failed]
"""
import socket
import sys
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def read_answer(sock):
    """Reads one HTTP answer with a Content-Length; True when it arrived whole."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        body += chunk
    return True


def main():
    host, port, path, count, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    post_path = sys.argv[6] if len(sys.argv) > 6 else None
    before = rss_kb(pid)
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: keep-alive\r\n\r\n".encode()
    socks = []
    answered = 0
    for i in range(count):
        sock = socket.create_connection((host, port), timeout=30)
        sock.sendall(request)
        if read_answer(sock):
            answered += 1
        socks.append(sock)
    # Let the server settle with every connection idle, then look at it.
    time.sleep(2)
    idle = rss_kb(pid)
    still_open = 0
    for sock in socks:
        sock.setblocking(False)
        try:
            still_open += 1 if sock.recv(1) != b"" else 0
        except BlockingIOError:
            still_open += 1  # nothing to read and not closed: the server still holds it
    fresh = ""
    if post_path is not None:
        ok = False
        try:
            with socket.create_connection((host, port), timeout=30) as sock:
                sock.sendall(f"POST {post_path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                             "Content-Length: 2\r\n\r\n{}".encode())
                ok = read_answer(sock)
        except OSError:
            ok = False
        fresh = " fresh=ok" if ok else " fresh=failed"
    print(f"open={still_open} answered={answered} rss_before_kb={before} rss_idle_kb={idle}{fresh}")
    for sock in socks:
        sock.close()


if __name__ == "__main__":
    main()
