#!/usr/bin/env python3
"""Helpers for bench/run: loopback fakes and the abuse probes.

  probe.py fakes PORT                 answer 200 "{}" to everything (relay that
                                      never delivers, slot, Forgejo)
  probe.py stalled PORT PID N PATH    N clients send half a head and stall;
                                      prints threads, RSS (kB), p50 latency (ms)
                                      of GET PATH on fresh connections
  probe.py oversized PORT PID         the oversized inputs against tolva
Every address is 127.0.0.1."""
import http.server
import os
import socket
import statistics
import sys
import threading
import time

HOST = "127.0.0.1"


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def fakes(port):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(min(length, 1 << 20))
            body = b"{}"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = answer

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            # A client that drops a kept connection (tolva closing an idle
            # one, a bench process ending) is not an error of the fake.
            if not isinstance(sys.exc_info()[1], ConnectionError):
                super().handle_error(request, client_address)

    Server((HOST, port), Handler).serve_forever()


def latency_p50(port, path, rounds=200):
    times = []
    request = f"GET {path} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode()
    errors = 0
    for _ in range(rounds):
        start = time.perf_counter()
        try:
            with socket.create_connection((HOST, port), timeout=5) as s:
                s.sendall(request)
                reply = b""
                while b"\r\n\r\n" not in reply:
                    got = s.recv(4096)
                    if not got:
                        break
                    reply += got
            if not reply.startswith(b"HTTP/1.1 2"):
                errors += 1
        except OSError:
            errors += 1
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), errors


def stalled(port, pid, n, path):
    socks = []
    for _ in range(n):
        s = socket.create_connection((HOST, port))
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: b\r\nX-Half: ")
        socks.append(s)
    time.sleep(1)
    threads, rss = status(pid, "Threads"), status(pid, "VmRSS")
    p50, errors = latency_p50(port, path)
    # How many of the stalled connections are still open (not closed by the server).
    still = 0
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                continue
        except BlockingIOError:
            still += 1
        except OSError:
            continue
    print(f"threads={threads} rss_kb={rss} p50_ms={p50:.3f} errors={errors} open={still}")
    for s in socks:
        s.close()


def first_status(s, timeout=10):
    s.settimeout(timeout)
    reply = b""
    try:
        while b"\r\n" not in reply:
            got = s.recv(4096)
            if not got:
                break
            reply += got
    except OSError:
        pass
    return reply.split(b"\r\n", 1)[0].decode(errors="replace")


def send_until_answered(s, head, piece, total):
    s.sendall(head)
    sent = 0
    s.settimeout(10)
    try:
        while sent < total:
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    return first_status(s)


def oversized(port, pid):
    results = []
    mib = 1 << 20

    def run(name, fn):
        before = status(pid, "VmRSS")
        answer = fn()
        after = status(pid, "VmHWM")
        results.append((name, answer, (after - before) // 1024))

    def chunked_body():
        with socket.create_connection((HOST, port)) as s:
            head = b"POST /slot/free HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n"
            piece = b"%x\r\n" % mib + b"z" * mib + b"\r\n"
            return send_until_answered(s, head, piece, 400 * mib)

    def chunk_extensions():
        with socket.create_connection((HOST, port)) as s:
            head = b"POST /wakeup HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n1;ext="
            return send_until_answered(s, head, b"e" * mib, 300 * mib)

    def unfinished_heads():
        answers = {}
        lock = threading.Lock()

        def one():
            with socket.create_connection((HOST, port)) as s:
                got = send_until_answered(s, b"GET /healthz HTTP/1.1\r\nHost: b\r\nX-Big: ", b"h" * 65536, 1100 * 1024)
            with lock:
                answers[got] = answers.get(got, 0) + 1

        ts = [threading.Thread(target=one) for _ in range(100)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return ", ".join(f"{k or 'closed'} x{v}" for k, v in answers.items())

    run("400 MiB chunked POST /slot/free", chunked_body)
    run("300 MiB chunk extensions on /wakeup", chunk_extensions)
    run("100 clients x 1.1 MB unfinished heads", unfinished_heads)
    alive, _ = latency_p50(port, "/healthz", rounds=5)
    for name, answer, growth in results:
        print(f"{name}: answer '{answer}', peak RSS growth {growth} MB")
    print(f"alive afterwards: {os.path.exists(f'/proc/{pid}')}")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "fakes":
        fakes(int(sys.argv[2]))
    elif cmd == "stalled":
        stalled(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif cmd == "oversized":
        oversized(int(sys.argv[2]), int(sys.argv[3]))
    elif cmd == "latency":
        print("p50_ms=%.3f errors=%d" % latency_p50(int(sys.argv[2]), sys.argv[3]))
