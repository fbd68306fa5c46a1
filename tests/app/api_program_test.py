#!/usr/bin/env python3
"""The local API of the real program as other programs of its user meet it under pressure: a thousand
clients at once under a limit of 1,024 open files, an exit while requests are half sent, browser origins,
and the temporary files that killed saves leave behind. Each program runs in a temporary XDG home, in a
network namespace of its own (tests/docs/in-own-network) so that port 9455 is this test's alone. Each wait
polls a named condition within a bound that only a fault reaches; nothing is timed."""

import argparse
import asyncio
import base64
import ctypes
import datetime
import os
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

TESSALY = Path()
HOST, PORT = "127.0.0.1", 9455
BOUND = 300.0  # seconds; far above any step on a loaded machine
CLIENTS = 1000


def poll(condition, what, bound=BOUND):
    deadline = time.monotonic() + bound
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {bound:.0f} s: {what}")
        time.sleep(0.05)


def pack(value) -> bytes:
    """MessagePack of the little the messages here hold: maps, lists, texts, small integers, booleans."""
    if value is True or value is False:
        return b"\xc3" if value else b"\xc2"
    if isinstance(value, int):
        assert 0 <= value < 0x80
        return bytes([value])
    if isinstance(value, str):
        data = value.encode()
        assert len(data) < 32
        return bytes([0xA0 | len(data)]) + data
    if isinstance(value, list):
        assert len(value) < 16
        return bytes([0x90 | len(value)]) + b"".join(pack(v) for v in value)
    assert isinstance(value, dict) and len(value) < 16
    return bytes([0x80 | len(value)]) + b"".join(pack(k) + pack(v) for k, v in value.items())


def layer_message(name: str) -> bytes:
    """setCensorConfig with one bar layer called `name`."""
    layer = {"id": 1, "isJoinedWithPreviousSelection": False, "name": name, "censorKind": 3,
             "contentKinds": {4: True}, "mode": 0}
    return pack({"tag": "setCensorConfig", "content": {"value": {"censorSelections": [layer]}}})


def frame(opcode: int, data: bytes) -> bytes:
    """One final, masked client frame."""
    n = len(data)
    head = struct.pack(">BB", 0x80 | opcode, 0x80 | n) if n < 126 else struct.pack(">BBH", 0x80 | opcode, 0xFE, n)
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def handshake(extra: str = "", target: str = "/?api_version=3") -> bytes:
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {target} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n{extra}\r\n").encode()


async def server_close_code(reader: asyncio.StreamReader):
    """The code of the server's Close frame, skipping any other frame; None when the connection ends first."""
    try:
        while True:
            first, second = await reader.readexactly(2)
            n = second & 0x7F
            if n == 126:
                n = struct.unpack(">H", await reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", await reader.readexactly(8))[0]
            payload = await reader.readexactly(n)
            if first & 0x0F == 0x8:
                return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
    except (asyncio.IncompleteReadError, ConnectionError):
        return None


class Connected:
    """Releases the clients once each has connected (or failed to): every connection is open at once, as
    the kernel completes them whether or not the program has accepted them yet."""

    def __init__(self, count):
        self.left, self.all = count, asyncio.Event()

    async def one_done(self):
        self.left -= 1
        if self.left == 0:
            self.all.set()
        await self.all.wait()


async def send_change(name: str, connected: Connected):
    """Sends one change, then a Close, and waits for the server's Close: ("closed", code), or how it failed."""
    try:
        reader, writer = await asyncio.open_connection(HOST, PORT)
    except OSError as e:
        await connected.one_done()
        return ("no connection", e.strerror)
    await connected.one_done()
    try:
        writer.write(handshake())
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101 "):
            return ("refused", head.split(b"\r\n", 1)[0].decode("latin-1"))
        writer.write(frame(0x2, layer_message(name)) + frame(0x8, struct.pack(">H", 1000)))
        await writer.drain()
        return ("closed", await server_close_code(reader))
    except (asyncio.IncompleteReadError, ConnectionError) as e:
        return ("cut", type(e).__name__)
    finally:
        writer.close()


class Saves:
    """Counts the completed saves of `name` in `folder`: renames of a temporary file of its own onto it, as
    inotify reports them. A save's temporary name is unique, so its IN_MOVED_FROM is never merged with the
    one before, as identical IN_MOVED_TO events would be; the two halves of one rename share a cookie."""
    IN_MOVED_FROM, IN_MOVED_TO, IN_Q_OVERFLOW = 0x40, 0x80, 0x4000

    def __init__(self, folder: Path, name: str):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert self.libc.inotify_add_watch(self.fd, bytes(folder), self.IN_MOVED_FROM | self.IN_MOVED_TO) >= 0
        self.temporary = re.compile(re.escape(name).encode() + rb"\.[A-Za-z0-9]{6}\.tmp")
        self.name, self.moved_from, self.moved_to, self.overflowed = name.encode(), set(), set(), False

    def count(self):
        """The saves so far; call only when every save to be counted has returned."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return len(self.moved_from & self.moved_to)
            while data:
                _, mask, cookie, length = struct.unpack_from("iIII", data)
                name = data[16:16 + length].rstrip(b"\0")
                data = data[16 + length:]
                self.overflowed |= bool(mask & self.IN_Q_OVERFLOW)
                if mask & self.IN_MOVED_FROM and self.temporary.fullmatch(name):
                    self.moved_from.add(cookie)
                if mask & self.IN_MOVED_TO and name == self.name:
                    self.moved_to.add(cookie)

    def close(self):
        os.close(self.fd)


class Peaks(threading.Thread):
    """The most threads and descriptors a process had, sampled until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.threads, self.descriptors = pid, 0, 0
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.wait(0.005):
            try:
                status = Path(f"/proc/{self.pid}/status").read_text()
                self.threads = max(self.threads, int(re.search(r"^Threads:\s+(\d+)", status, re.M)[1]))
                self.descriptors = max(self.descriptors, len(os.listdir(f"/proc/{self.pid}/fd")))
            except (OSError, TypeError):
                return


class Program:
    """`tessaly --background` in a fresh XDG home, under `prlimit` limits of open files when given, once
    `ready` holds (by default: once its API answers the preflight)."""

    def __init__(self, open_files=None, env=None, before_start=lambda data: None,
                 ready=("the API answers its preflight", lambda program: program.preflight() == 200)):
        self.home = tempfile.TemporaryDirectory(prefix="tessaly-api-")
        home = Path(self.home.name)
        (home / "runtime").mkdir(mode=0o700)
        self.env = dict(os.environ, XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"),
                        XDG_RUNTIME_DIR=str(home / "runtime"), HOME=str(home), **(env or {}))
        self.data = home / "config" / "Tessaly"
        self.data.mkdir(parents=True, mode=0o700)
        before_start(self.data)
        self.output = open(home / "output.txt", "w+")
        limit = ["prlimit", f"--nofile={open_files[0]}:{open_files[1]}", "--"] if open_files else []
        self.process = subprocess.Popen([*limit, str(TESSALY), "--background"], env=self.env, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        poll(lambda: self.process.poll() is not None or ready[1](self), ready[0])
        assert self.process.poll() is None, self.output_text()

    def preflight(self):
        try:
            with socket.create_connection((HOST, PORT), timeout=BOUND) as s:
                s.sendall(f"GET /?api_version=3 HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
            return int(answer.split(b" ", 2)[1])
        except (OSError, IndexError, ValueError):
            return None

    def log_text(self):
        try:
            return (self.data / "logs" / "tracing.log").read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def output_text(self):
        self.output.seek(0)
        return self.output.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()
        self.home.cleanup()


def raw_exchange(request: bytes) -> bytes:
    """Sends `request` and reads until the server closes or has answered a head and its body."""
    with socket.create_connection((HOST, PORT), timeout=BOUND) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
            head, _, body = answer.partition(b"\r\n\r\n")
            if _ and (length := re.search(rb"Content-Length: (\d+)", head)) and len(body) >= int(length[1]):
                break
            if _ and b" 101 " in head.split(b"\r\n", 1)[0]:
                break
        return answer


class ThousandClientsAtTheFileLimit(unittest.TestCase):
    """Every change a client is told was applied is in the state file, with 1,024 open files at most."""

    def test_every_acknowledged_change_is_saved(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.assertGreaterEqual(hard, CLIENTS + 100, "the test's own clients need descriptors")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        program = Program(open_files=(1024, 1024))
        try:
            saves_of_state = Saves(program.data, "data.bin")
            peaks = Peaks(program.process.pid)
            peaks.start()

            async def all_clients():
                connected = Connected(CLIENTS)
                return await asyncio.wait_for(
                    asyncio.gather(*(send_change(f"client {i}", connected) for i in range(CLIENTS))), BOUND)

            results = asyncio.run(all_clients())
            peaks.stopped.set()
            peaks.join()
            saves = saves_of_state.count()
            saves_of_state.close()

            acknowledged = [i for i, r in enumerate(results) if r == ("closed", 1000)]
            told = [i for i, r in enumerate(results) if r == ("closed", 1011)]
            others = sorted({r for r in results if r[0] != "closed" or r[1] not in (1000, 1011)})
            print(f"\n{len(acknowledged)} acknowledged, {saves} saves of data.bin, {len(told)} told not saved; "
                  f"peaks: {peaks.threads} threads, {peaks.descriptors} descriptors", file=sys.stderr)
            self.assertFalse(saves_of_state.overflowed)
            self.assertEqual(others, [], "every client is served and told how its change went; the program: "
                             f"{program.process.poll()=}\n{program.output_text()[-2000:]}")
            self.assertEqual(saves, len(acknowledged), "a save for every acknowledged change")
            self.assertEqual(told, [], "at this limit no change is lost")

            log = program.log_text()
            self.assertEqual(log.count("Received message from API client"), CLIENTS)
            self.assertEqual(log.count("Error handling message"), 0, log[-3000:])
            self.assertNotIn("Too many open files", log)
            self.assertNotIn("API connection", log)  # no connection refused
            state = (program.data / "data.bin").read_bytes()
            self.assertRegex(state, rb"client \d+")
        finally:
            program.stop()

    def test_the_soft_limit_is_raised_to_the_hard_limit(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 4096:
            self.skipTest(f"the hard limit {hard} leaves nothing to raise to")
        program = Program(open_files=(1024, 4096))
        try:
            limits = Path(f"/proc/{program.process.pid}/limits").read_text()
            self.assertRegex(limits, r"Max open files\s+4096\s+4096\s+files")
            self.assertIn("Raised the open file limit from 1024 to 4096", program.log_text())
        finally:
            program.stop()


class BrowserOrigins(unittest.TestCase):
    """A handshake from a page that is not listed is refused with 403 and a reason, never answered 200."""

    def test_origins(self):
        program = Program(env={"TESSALY_API_ALLOWED_ORIGINS": "http://localhost:5173"})
        refused = b"HTTP/1.1 403 Forbidden\r\n"
        cases = [
            ("a listed origin", "Origin: http://localhost:5173\r\n", b"HTTP/1.1 101 ", None),
            ("no origin (a program)", "", b"HTTP/1.1 101 ", None),
            ("a foreign origin", "Origin: https://example.com\r\n", refused, b"Origin not allowed"),
            ("the opaque origin", "Origin: null\r\n", refused, b"Origin not allowed"),
            ("a listed origin with a slash", "Origin: http://localhost:5173/\r\n", refused, b"Origin not allowed"),
            ("a listed origin, then a foreign one", "Origin: http://localhost:5173\r\nOrigin: https://example.com\r\n",
             refused, b"More than one Origin field"),
            ("a foreign origin, then a listed one", "Origin: https://example.com\r\nOrigin: http://localhost:5173\r\n",
             refused, b"More than one Origin field"),
        ]
        try:
            for name, headers, status, reason in cases:
                with self.subTest(name):
                    answer = raw_exchange(handshake(headers))
                    self.assertTrue(answer.startswith(status), answer)
                    if reason:
                        self.assertTrue(answer.endswith(b"\r\n\r\n" + reason), answer)
        finally:
            program.stop()


class ExitWithHalfSentRequests(unittest.TestCase):
    """SIGTERM while clients have sent only part of a request: the API server ends at once."""

    def test_the_exit_waits_for_no_client(self):
        program = Program()
        partial = [
            b"GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n",
            b"POST /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789",
            b"PRI * HTTP/2.0\r\n",
        ]
        clients = []
        try:
            for request in partial:
                clients.append(socket.create_connection((HOST, PORT), timeout=BOUND))
                clients[-1].sendall(request)
            ports = {c.getsockname()[1] for c in clients}
            poll(lambda: server_has_read(ports), "the server has read every partial request")
            start = time.monotonic()
            program.process.send_signal(signal.SIGTERM)
            code = program.process.wait(timeout=BOUND)
            exit_time = time.monotonic() - start
            self.assertEqual(code, 0, program.output_text())
            log = program.log_text()
            print(f"\nexit {exit_time:.3f} s after SIGTERM; the API server returned "
                  f"{log_seconds(log, 'Received SIGTERM', 'API server task returned'):.3f} s after it", file=sys.stderr)
            self.assertIn("API server task returned", log)
            self.assertNotIn("did not return in a reasonable time", log)
            for client in clients:
                self.assertEqual(client.recv(4096), b"", "closed without an answer")
        finally:
            for client in clients:
                client.close()
            program.stop()


def log_seconds(log, first, then):
    """Seconds between the log lines holding `first` and `then` (NaN when one is missing)."""
    stamps = {}
    for line in log.splitlines():
        for text in (first, then):
            if text in line and text not in stamps:
                stamps[text] = datetime.datetime.fromisoformat(line.split()[0].rstrip("Z"))
    if len(stamps) < 2:
        return float("nan")
    return (stamps[then] - stamps[first]).total_seconds()


def server_has_read(client_ports):
    """Whether the program's side of each connection from `client_ports` is accepted and its bytes read (an
    empty receive queue in /proc/net/tcp)."""
    seen = {}
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local_port = int(fields[1].split(":")[1], 16)
        remote_port = int(fields[2].split(":")[1], 16)
        receive_queue = int(fields[4].split(":")[1], 16)
        inode = int(fields[9])
        if local_port == PORT and remote_port in client_ports:
            seen[remote_port] = receive_queue == 0 and inode != 0
    return len(seen) == len(client_ports) and all(seen.values())


class PortTaken(unittest.TestCase):
    """Another program listens on the API's port: one line names the port and the program that holds it, with
    no panic, and the program runs on without the API and ends as usual."""

    def test_the_holder_is_named_and_the_program_runs_on(self):
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind((HOST, PORT))
            holder.listen(1)
            program = Program(ready=("the bind failure", lambda p: "failed to bind to address" in p.log_text()))
            try:
                command = Path("/proc/self/comm").read_text().strip()
                failures = [line for line in program.log_text().splitlines() if "failed to bind to address" in line]
                self.assertEqual(len(failures), 1, failures)
                self.assertIn(f" ERROR tessaly_lib::api: failed to bind to address {HOST}:{PORT}: Address already in "
                              f"use (os error 98, kind AddrInUse); it is held by `{command}` (process {os.getpid()}). "
                              "The program runs on without the local API", failures[0])
                ended = subprocess.run([str(TESSALY), "--exit"], env=program.env, capture_output=True, timeout=BOUND)
                self.assertEqual(ended.returncode, 0, ended.stderr)
                self.assertEqual(program.process.wait(timeout=BOUND), 0, program.output_text())
                log = program.log_text()
                self.assertIn("API server task returned", log)
                self.assertNotIn("panic", log)
                self.assertNotIn("backtrace", log.lower())
            finally:
                program.stop()


class InterruptedSaves(unittest.TestCase):
    """The temporary files of saves that a kill interrupted are removed by the next start, and only by a
    copy that holds the single-instance lock."""

    LEFT = ["data.bin.Ab12Cd.tmp", "fonts/Old.bin.x9Y8z7.tmp", "caption_packs/P.bin.QQQQQQ.tmp",
            "sticker_packs/S.bin.000000.tmp", "ml_models/1-2.onnx.aB3dE5.tmp"]
    KEPT = ["notes.tmp", "data.bin.tmp", "data.bin.toolong1.tmp", ".abcdef.tmp", "fonts/Mine.bin"]

    @staticmethod
    def lay_out(data: Path):
        for name in InterruptedSaves.LEFT + InterruptedSaves.KEPT:
            (data / name).parent.mkdir(parents=True, exist_ok=True)
            (data / name).write_bytes(b"half a save")
        (data / "folder.AAAAAA.tmp").mkdir()
        (data / "link.bin.BBBBBB.tmp").symlink_to(data / "notes.tmp")

    def test_a_start_removes_them(self):
        program = Program(before_start=self.lay_out)
        try:
            for name in self.LEFT:
                self.assertFalse((program.data / name).exists(), name)
                self.assertIn(f"Removed `{program.data / name}`, left by an interrupted save", program.log_text())
            for name in self.KEPT + ["folder.AAAAAA.tmp"]:
                self.assertTrue((program.data / name).exists(), name)
            self.assertTrue((program.data / "link.bin.BBBBBB.tmp").is_symlink())

            # A save of the running copy in progress: a second start hands over to the running copy and
            # touches nothing.
            in_progress = program.data / "data.bin.Zz9Zz9.tmp"
            in_progress.write_bytes(b"being written")
            second = subprocess.run([str(TESSALY)], env=program.env, capture_output=True, timeout=BOUND)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertTrue(in_progress.exists())
        finally:
            program.stop()


def main():
    global TESSALY
    parser = argparse.ArgumentParser()
    parser.add_argument("--tessaly", required=True, type=Path)
    args, rest = parser.parse_known_args()
    TESSALY = args.tessaly.resolve()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
