"""A WebSocket client driven over stdin/stdout, for the proxy's tests.

Usage: ws_client.py URI [--origin ORIGIN] [--pace MESSAGES_PER_SECOND]
                         [--receive-buffer BYTES]

Prints one line per event:  open | message binary|text HEX | closed CODE REASON_HEX |
failed TEXT.  Reads one command per line:  send HEX | sendtext TEXT | close CODE |
abort | quit.  With --pace, the program takes at most that many messages a
second; the library goes on reading frames, and answering pings, as long as
its queue of messages has room. --receive-buffer sets the socket's receive
buffer (SO_RCVBUF), which the kernel otherwise grows as it sees fit.
"""
import asyncio
import socket
import sys
import urllib.parse

import websockets


def emit(*parts):
    print(*parts, flush=True)


async def pump_commands(ws):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        command, _, argument = line.rstrip("\n").partition(" ")
        if command == "send":
            await ws.send(bytes.fromhex(argument))
        elif command == "sendtext":
            await ws.send(argument)
        elif command == "close":
            await ws.close(code=int(argument))
        elif command == "abort":
            ws.transport.abort()
        elif command == "quit":
            return


async def pump_messages(ws, pace):
    try:
        async for message in ws:
            if isinstance(message, bytes):
                emit("message", "binary", message.hex())
            else:
                emit("message", "text", message.encode().hex())
            if pace:
                await asyncio.sleep(1 / pace)
    except websockets.ConnectionClosed:
        pass
    emit("closed", ws.close_code, (ws.close_reason or "").encode().hex())


def option(name, convert=str):
    if name not in sys.argv:
        return None
    return convert(sys.argv[sys.argv.index(name) + 1])


async def connected_socket(uri, receive_buffer):
    """A socket with its receive buffer set before the connection is made,
    since the window it advertises is scaled to it then."""
    address = urllib.parse.urlsplit(uri)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, (address.hostname, address.port))
    return sock


async def main():
    uri = sys.argv[1]
    origin = option("--origin")
    pace = option("--pace", float)
    receive_buffer = option("--receive-buffer", int)
    try:
        sock = await connected_socket(uri, receive_buffer) if receive_buffer else None
        ws = await websockets.connect(uri, origin=origin, max_size=None, compression=None,
                                      ping_interval=None, close_timeout=5, sock=sock)
    except Exception as error:  # the test reads the failure from stdout
        emit("failed", repr(error))
        return
    emit("open")
    commands = asyncio.ensure_future(pump_commands(ws))
    await pump_messages(ws, pace)
    commands.cancel()


if __name__ == "__main__":
    asyncio.run(main())
