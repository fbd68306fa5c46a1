#!/usr/bin/env python3
"""A small client of Tessaly's local API, with nothing but Python's standard library.

    tessaly_api.py check                                  the preflight: is a Tessaly with API version 3 there?
    tessaly_api.py add-font NAME FILE --family FAMILY [--weight 400] [--width 5] [--slant 0]
    tessaly_api.py remove-font NAME
    tessaly_api.py set-config FILE.json                   a partial censor configuration, in JSON

Each command but `check` opens a WebSocket, sends one binary MessagePack message and closes. Tessaly never
answers a message: a message it cannot read is logged in its tracing.log ("Error handling message: ").
Its answer to the close tells whether the change was saved: code 1011 when it was not.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import socket
import struct
import sys

HOST = "127.0.0.1"
PORT = 9455
API_VERSION = "3"
WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def pack(value) -> bytes:
    """MessagePack of None, bool, int, float, str, bytes, list/tuple and dict (the subset the API reads)."""
    if value is None:
        return b"\xc0"
    if value is True:
        return b"\xc3"
    if value is False:
        return b"\xc2"
    if isinstance(value, int):
        if 0 <= value < 0x80:
            return bytes([value])
        if -32 <= value < 0:
            return struct.pack("b", value)
        if 0 <= value < 1 << 64:
            return b"\xcf" + struct.pack(">Q", value)
        if -(1 << 63) <= value < 0:
            return b"\xd3" + struct.pack(">q", value)
        raise ValueError(f"integer out of range: {value}")
    if isinstance(value, float):
        return b"\xcb" + struct.pack(">d", value)
    if isinstance(value, str):
        data = value.encode("utf-8")
        return _with_length(data, 0xA0, 32, b"\xd9", b"\xda", b"\xdb") + data
    if isinstance(value, (bytes, bytearray)):
        n = len(value)
        head = b"\xc4" + struct.pack(">B", n) if n < 1 << 8 else (
            b"\xc5" + struct.pack(">H", n) if n < 1 << 16 else b"\xc6" + struct.pack(">I", n))
        return head + bytes(value)
    if isinstance(value, (list, tuple)):
        return _with_length(value, 0x90, 16, None, b"\xdc", b"\xdd") + b"".join(pack(v) for v in value)
    if isinstance(value, dict):
        return _with_length(value, 0x80, 16, None, b"\xde", b"\xdf") + b"".join(
            pack(k) + pack(v) for k, v in value.items())
    raise TypeError(f"cannot pack {type(value).__name__}")


def _with_length(items, fix_base, fix_limit, marker8, marker16, marker32) -> bytes:
    n = len(items)
    if n < fix_limit:
        return bytes([fix_base | n])
    if marker8 is not None and n < 1 << 8:
        return marker8 + struct.pack(">B", n)
    if n < 1 << 16:
        return marker16 + struct.pack(">H", n)
    return marker32 + struct.pack(">I", n)


def message(tag: str, value) -> bytes:
    """One API message: {tag, content: {value}}."""
    return pack({"tag": tag, "content": {"value": value}})


def integer_keys(pairs):
    """A JSON object whose keys are digits becomes a map with integer keys, as the API's enumerations are
    keyed (content kinds, for instance); JSON itself has only text keys."""
    return {int(k) if k.isdigit() else k: v for k, v in pairs}


def check() -> int:
    connection = http.client.HTTPConnection(HOST, PORT, timeout=10)
    try:
        connection.request("GET", f"/?api_version={API_VERSION}")
        answer = connection.getresponse()
        body = answer.read().decode("utf-8", "replace")
    finally:
        connection.close()
    print(f"{answer.status} {body}")
    return 0 if answer.status == 200 else 1


def send(payload: bytes) -> None:
    """Opens the WebSocket, sends `payload` as one binary message, and closes the connection cleanly."""
    key = base64.b64encode(os.urandom(16)).decode("ascii")
    with socket.create_connection((HOST, PORT), timeout=10) as s:
        s.sendall((f"GET /?api_version={API_VERSION} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n"
                   "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   f"Sec-WebSocket-Key: {key}\r\n\r\n").encode("ascii"))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError("the server closed the connection during the handshake")
            head += chunk
        status_line, *header_lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        if " 101 " not in status_line + " ":
            raise ConnectionError(f"handshake refused: {status_line}")
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in header_lines)}
        accept = base64.b64encode(hashlib.sha1((key + WEBSOCKET_GUID).encode("ascii")).digest()).decode("ascii")
        if headers.get("sec-websocket-accept") != accept:
            raise ConnectionError("handshake answer has a wrong Sec-WebSocket-Accept")
        s.sendall(frame(0x2, payload))
        s.sendall(frame(0x8, struct.pack(">H", 1000)))
        # The server answers the close once the message is applied; 1011 says its change was not saved.
        code, reason = read_close(s, head.split(b"\r\n\r\n", 1)[1])
        if code not in (None, 1000):
            raise ConnectionError(f"the change was not saved: close code {code} {reason}".rstrip())


def read_close(s: socket.socket, pending: bytes):
    """The code and reason of the server's Close frame (None when it sent none). Server frames are unmasked;
    any other frame before it is skipped."""
    def take(n: int) -> bytes:
        nonlocal pending
        while len(pending) < n:
            chunk = s.recv(4096)
            if not chunk:
                raise EOFError
            pending += chunk
        data, pending = pending[:n], pending[n:]
        return data

    try:
        while True:
            first, second = take(2)
            n = second & 0x7F
            if n == 126:
                n = struct.unpack(">H", take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", take(8))[0]
            payload = take(n)
            if first & 0x0F == 0x8:
                if len(payload) < 2:
                    return None, ""
                return struct.unpack(">H", payload[:2])[0], payload[2:].decode("utf-8", "replace")
    except EOFError:
        return None, ""


def frame(opcode: int, data: bytes) -> bytes:
    """One final client frame; clients mask every frame."""
    n = len(data)
    if n < 126:
        head = struct.pack(">BB", 0x80 | opcode, 0x80 | n)
    elif n < 1 << 16:
        head = struct.pack(">BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 0x80 | 127, n)
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def main(argv) -> int:
    parser = argparse.ArgumentParser(description="A small client of Tessaly's local API.")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("check", help="the preflight check")
    add_font = commands.add_parser("add-font", help="store a font file and add it to the fonts")
    add_font.add_argument("name")
    add_font.add_argument("file")
    add_font.add_argument("--family", required=True, help="the family name the font is registered as")
    add_font.add_argument("--weight", type=int, default=400, help="100..1000, 400 normal")
    add_font.add_argument("--width", type=int, default=5, help="1..9, 5 normal")
    add_font.add_argument("--slant", type=int, default=0, choices=[0, 1, 2], help="0 upright, 1 italic, 2 oblique")
    remove_font = commands.add_parser("remove-font", help="remove a font that was added through the API")
    remove_font.add_argument("name")
    set_config = commands.add_parser("set-config", help="merge a partial censor configuration")
    set_config.add_argument("file", help="a JSON object whose keys are censor configuration fields")
    args = parser.parse_args(argv)

    try:
        if args.command == "check":
            return check()
        if args.command == "add-font":
            with open(args.file, "rb") as f:
                data = f.read()
            font = {"data": data,
                    "details": {"familyName": args.family,
                                "style": {"weight": args.weight, "width": args.width, "slant": args.slant}}}
            send(message("updateCensorFonts", {"added": {args.name: font}, "removed": []}))
        elif args.command == "remove-font":
            send(message("updateCensorFonts", {"added": {}, "removed": [args.name]}))
        elif args.command == "set-config":
            with open(args.file, encoding="utf-8") as f:
                config = json.load(f, object_pairs_hook=integer_keys)
            if not isinstance(config, dict):
                print(f"{args.file}: expected a JSON object", file=sys.stderr)
                return 2
            send(message("setCensorConfig", config))
    except (OSError, ValueError) as e:
        print(f"tessaly_api: {e}", file=sys.stderr)
        return 1
    print("sent")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
