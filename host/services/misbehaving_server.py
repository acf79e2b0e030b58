"""A peer that misbehaves on purpose, for the tests of the clients' limits.

It reads each request whole, then, as told by ``behave``:

- "dribble": sends a valid reply one byte every ``interval`` seconds, its status line and
  headers included, so every single wait of the client is short but the reply never ends
  in time;
- "dribble_body": sends the status line and headers at once, then the body that way;
- "oversized": sends a reply of ``size`` bytes as fast as the client takes it, its length
  announced in Content-Length only when ``announce_length`` is set (else the body ends
  when the connection closes);
- "silent": says nothing until the server stops;
- "whole": sends its body at once, its length announced only when ``announce_length`` is
  set (else the body ends when the connection closes), for a reply just at a limit.

``sent`` is the number of reply bytes the client accepted, an upper bound of what it read.
"""
from __future__ import annotations

import socket
import threading
from typing import Optional

LOOPBACK = "127.0.0.1"
PIECE = b"\0" * (256 * 1024)


class MisbehavingServer:
    def __init__(self) -> None:
        self.behaviour = "silent"
        self.interval = 0.1
        self.size = 0
        self.announce_length = False
        self.body = b'{"data": {"data": []}, "code": 200}'
        self.content_type = "application/json"
        self.requests = 0
        self.sent = 0
        self.heads: list[bytes] = []  # each request's line and headers, as they came
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._listener: Optional[socket.socket] = None
        self._threads: list[threading.Thread] = []

    def behave(self, behaviour: str, *, interval: float = 0.1, size: int = 0, announce_length: bool = False,
               body: bytes | None = None, content_type: str | None = None) -> "MisbehavingServer":
        if behaviour not in ("dribble", "dribble_body", "oversized", "silent", "whole"):
            raise ValueError(f"unknown behaviour {behaviour!r}")
        with self._lock:
            self.behaviour, self.interval, self.size, self.announce_length = behaviour, interval, size, announce_length
            if body is not None:
                self.body = body
            if content_type is not None:
                self.content_type = content_type
            self.requests = self.sent = 0
            self.heads = []
        return self

    # --- lifecycle -----------------------------------------------------------------------

    def start(self) -> "MisbehavingServer":
        self._listener = socket.create_server((LOOPBACK, 0))
        self._listener.settimeout(0.1)
        self._spawn(self._accept)
        return self

    def stop(self) -> None:
        self._stop.set()
        if self._listener is not None:
            try:  # wakes the accepting thread at once rather than at its next time-out
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self._threads:
            thread.join(5)
        if self._listener is not None:
            self._listener.close()

    def __enter__(self) -> "MisbehavingServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    @property
    def url(self) -> str:
        return f"http://{LOOPBACK}:{self._listener.getsockname()[1]}"

    # --- serving -------------------------------------------------------------------------

    def _spawn(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                connection, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            self._spawn(self._serve, connection)

    def _serve(self, connection: socket.socket) -> None:
        with connection:
            connection.settimeout(0.2)
            if not self._read_request(connection):
                return
            with self._lock:
                self.requests += 1
                behaviour = self.behaviour
            try:
                if behaviour == "silent":
                    self._stop.wait()
                elif behaviour.startswith("dribble"):
                    self._dribble(connection, whole=behaviour == "dribble")
                elif behaviour == "whole":
                    connection.sendall(self._head(len(self.body) if self.announce_length else None) + self.body)
                    self._count(len(self.body))
                else:
                    self._oversize(connection)
            except OSError:
                pass  # the client gave up, as it should

    def _read_request(self, connection: socket.socket) -> bool:
        received = b""
        while b"\r\n\r\n" not in received:
            data = self._recv(connection)
            if not data:
                return False
            received += data
        head, _, body = received.partition(b"\r\n\r\n")
        with self._lock:
            self.heads.append(head)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            data = self._recv(connection)
            if not data:
                return False
            body += data
        return True

    def _recv(self, connection: socket.socket) -> bytes:
        """What the client sent next; b"" when it closed or the server stops."""
        while not self._stop.is_set():
            try:
                return connection.recv(65536)
            except socket.timeout:
                continue
        return b""

    def _head(self, length: Optional[int]) -> bytes:
        lines = ["HTTP/1.1 200 OK", f"Content-Type: {self.content_type}", "Connection: close"]
        if length is not None:
            lines.append(f"Content-Length: {length}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")

    def _count(self, sent: int) -> None:
        with self._lock:
            self.sent += sent

    def _dribble(self, connection: socket.socket, whole: bool) -> None:
        head = self._head(len(self.body))
        if not whole:
            connection.sendall(head)
        for byte in (head + self.body if whole else self.body):
            if self._stop.wait(self.interval):
                return
            connection.sendall(bytes([byte]))
            self._count(1)

    def _oversize(self, connection: socket.socket) -> None:
        connection.sendall(self._head(self.size if self.announce_length else None))
        connection.settimeout(5)  # a client that stopped reading and did not close is stuck too
        left = self.size
        while left > 0 and not self._stop.is_set():
            piece = PIECE[:min(left, len(PIECE))]
            connection.sendall(piece)
            self._count(len(piece))
            left -= len(piece)
