"""A WebSocket client driven over stdin/stdout, for the proxy's tests.

Usage: ws_client.py URI [--origin ORIGIN] [--pace MESSAGES_PER_SECOND]

Prints one line per event:  open | message binary|text HEX | closed CODE REASON_HEX |
failed TEXT.  Reads one command per line:  send HEX | sendtext TEXT | close CODE |
abort | quit.  With --pace, the program takes at most that many messages a
second; the library goes on reading frames, and answering pings, as long as
its queue of messages has room.
"""
import asyncio
import sys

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


async def main():
    uri = sys.argv[1]
    origin = None
    if "--origin" in sys.argv:
        origin = sys.argv[sys.argv.index("--origin") + 1]
    pace = None
    if "--pace" in sys.argv:
        pace = float(sys.argv[sys.argv.index("--pace") + 1])
    try:
        ws = await websockets.connect(uri, origin=origin, max_size=None, compression=None,
                                      ping_interval=None, close_timeout=5)
    except Exception as error:  # the test reads the failure from stdout
        emit("failed", repr(error))
        return
    emit("open")
    commands = asyncio.ensure_future(pump_commands(ws))
    await pump_messages(ws, pace)
    commands.cancel()


if __name__ == "__main__":
    asyncio.run(main())
