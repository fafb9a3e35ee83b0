"""What a client sends to PostgreSQL or Redis, read off the wire.

`Wire(port, reader)` is a TCP proxy on 127.0.0.1 in front of a local server: a
client that connects to `wire.port` talks to the server as before, and the
reader turns what the client sends into records, which `take()` hands out (and
forgets). `postgres` records one list per round trip, of the statements sent in
it; `redis` records one command name per command. `admit`, if given, sees each
new client first: it returns what it read from the client, to be sent on, or
None for a client it answered itself (which is then closed).
"""

import socket
import threading


class Wire:
    def __init__(self, upstream_port, reader, admit=None):
        self.upstream_port, self.reader, self.admit = upstream_port, reader, admit
        self.records, self.lock = [], threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets, self.threads, self.closed = [], [], False
        self._start(self._accept)

    def _start(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self.threads.append(thread)
        thread.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:  # closed
                return
            first = self.admit(client) if self.admit else b""
            if first is None:
                client.close()
                continue
            server = socket.create_connection(("127.0.0.1", self.upstream_port))
            read = self.reader(self._record)
            with self.lock:
                if self.closed:
                    client.close(), server.close()
                    return
                self.sockets += [client, server]
                if first:
                    read(first)
                    server.sendall(first)
                self._start(self._pump, client, server, read)
                self._start(self._pump, server, client, None)

    def _record(self, record):
        with self.lock:
            self.records.append(record)

    @staticmethod
    def _pump(source, target, read):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                for end in (source, target):
                    try:
                        end.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
            if read:
                read(data)
            try:
                target.sendall(data)
            except OSError:
                return

    def take(self):
        """The records since the last take, in the order sent."""
        with self.lock:
            taken = list(self.records)
            self.records.clear()
        return taken

    def close(self):
        """Ends every connection and the listener, and waits for the threads."""
        with self.lock:
            self.closed = True
            sockets, threads = [self.listener, *self.sockets], list(self.threads)
        for end in sockets:  # a shutdown wakes a thread blocked on the socket, a close alone does not
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            end.close()
        for thread in threads:
            thread.join()


def postgres(record):
    """PostgreSQL's frontend protocol, one round trip at a time: a simple Query,
    or extended-protocol messages up to their Sync, recorded as the list of the
    statements in it. A statement that the driver prepares shows as "PREPARE ..."
    in the round trip that prepares it, and as itself when it is executed."""
    buffer, started, pending, prepared = bytearray(), False, [], {}

    def read(data):
        nonlocal started, pending
        buffer.extend(data)
        while True:
            if not started:  # untyped messages: an SSL or GSS request, then the startup message
                if len(buffer) < 8 or len(buffer) < int.from_bytes(buffer[:4]):
                    return
                started = int.from_bytes(buffer[4:8]) == 196608  # protocol 3.0: the startup message
                del buffer[:int.from_bytes(buffer[:4])]
                continue
            if len(buffer) < 5 or len(buffer) < 1 + int.from_bytes(buffer[1:5]):
                return
            kind, body = bytes(buffer[:1]), bytes(buffer[5:1 + int.from_bytes(buffer[1:5])])
            del buffer[:1 + int.from_bytes(buffer[1:5])]
            if kind == b"Q":
                record([body.rstrip(b"\0").decode()])
            elif kind == b"P":
                name, query = (part.decode() for part in body.split(b"\0")[:2])
                if name:
                    prepared[name] = query
                pending.append(f"PREPARE {query}" if name else query)
            elif kind == b"B":
                name = body.split(b"\0")[1].decode()
                if name:
                    pending.append(prepared[name])
            elif kind == b"S":
                record(pending)
                pending = []

    return read


def redis(record):
    """Redis's protocol: the name of each command sent (an array of bulk strings)."""
    buffer = bytearray()

    def read(data):
        buffer.extend(data)
        while True:
            end = buffer.find(b"\r\n")
            if end < 0:
                return
            words, at = [], end + 2
            for _ in range(int(buffer[1:end])):
                end = buffer.find(b"\r\n", at)
                if end < 0:
                    return
                size = int(buffer[at + 1:end])
                if len(buffer) < end + 2 + size + 2:
                    return
                words.append(bytes(buffer[end + 2:end + 2 + size]))
                at = end + 2 + size + 2
            del buffer[:at]
            record(words[0].decode().upper())

    return read


def kinds(round_trips):
    """Each round trip as the first words of its statements: [["BEGIN"], ["SELECT"], ...]."""
    return [[statement.split(None, 1)[0].upper() for statement in trip] for trip in round_trips]
