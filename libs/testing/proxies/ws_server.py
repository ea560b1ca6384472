"""WebSocket test server of the transport tests (python3-websockets).

Usage: ws_server.py MODE PORT STATS_FILE [CERT KEY]
Modes: echo, redirect (301), notfound (404), pingtext (a ping, then a text
message, then echo), close (closes at once), slowreader (reads nothing for
1.5 s, then echoes), silent (accepts TCP and never answers).
The stats file holds the counts of connections (each one a TLS handshake
when a certificate is given) and the raw request headers of the last
upgrade request.
"""
import asyncio
import http
import json
import os
import ssl
import sys

import websockets
import websockets.server

mode, port, stats_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cert = sys.argv[4] if len(sys.argv) > 5 else None
key = sys.argv[5] if len(sys.argv) > 5 else None
stats = {"connections": 0, "upgrades": 0, "headers": []}


def save():
    tmp = stats_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(stats, f)
    os.replace(tmp, stats_path)


class Counting(websockets.server.WebSocketServerProtocol):
    def __init__(self, *args, **kwargs):
        stats["connections"] += 1
        save()
        super().__init__(*args, **kwargs)


async def process_request(path, headers):
    stats["upgrades"] += 1
    stats["headers"] = [[k, v] for k, v in headers.raw_items()]
    save()
    if mode == "redirect":
        return http.HTTPStatus.MOVED_PERMANENTLY, [("Location", "ws://127.0.0.1:1/")], b""
    if mode == "notfound":
        return http.HTTPStatus.NOT_FOUND, [], b"not here\n"
    return None


async def handler(ws, path=None):
    if mode == "pingtext":
        await ws.ping(b"are you there")
        await ws.send("hello text")
    if mode == "close":
        await ws.close()
        return
    if mode == "slowreader":
        await asyncio.sleep(1.5)
    async for message in ws:
        await ws.send(message)


async def silent_client(reader, writer):
    stats["connections"] += 1
    save()
    await asyncio.sleep(3600)


async def main():
    context = None
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    if mode == "silent":
        server = await asyncio.start_server(silent_client, "127.0.0.1", port, ssl=context)
    else:
        kwargs = {}
        if mode == "slowreader":
            kwargs = {"max_queue": 1, "read_limit": 2**12, "max_size": None}
        else:
            kwargs = {"max_size": None}
        server = await websockets.serve(handler, "127.0.0.1", port, ssl=context, create_protocol=Counting,
                                        process_request=process_request, compression=None, ping_interval=None,
                                        **kwargs)
    save()
    async with server:
        await asyncio.Future()


asyncio.run(main())
