#!/usr/bin/python3
"""An independent ICE peer for the interop tests, driven over stdin/stdout.

Peer mode (default): prints "ufrag <u>", "pwd <p>", one "candidate <text>" per
local candidate and "gathered"; then reads the same lines for the remote side,
ended by "end"; connects, prints "connected <local> <remote>" (the nominated
pair) and echoes every datagram it receives on that pair. "failed <why>" when
it cannot connect.

Benchmark mode: "--bench-pair" connects two aioice agents to each other
(gathering, exchange, checks) for every "go" line read, printing the seconds
each connection took.

STUN modes: "--stun-build" prints, one hex line each, Binding messages built
with fixed transaction ids and keys; "--stun-verify <hex key>:<hex message>..."
prints "ok" or "bad <why>" for each message.
"""

import argparse
import asyncio
import inspect
import sys

import aioice
from aioice import stun


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def maybe_await(value):
    if inspect.isawaitable(value):
        return await value
    return value


KEY = b"VOkJxbRl1RmTxUk/WvJxBt"


def stun_build():
    # A request as an ICE agent sends it, a success response, an error.
    req = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST,
                       transaction_id=bytes(range(12)))
    req.attributes["USERNAME"] = "evtj:h6vY"
    req.attributes["PRIORITY"] = 1845494271
    req.attributes["ICE-CONTROLLING"] = 0x932FF9B151263B36
    req.attributes["USE-CANDIDATE"] = None
    req.add_message_integrity(KEY)
    out(bytes(req).hex())
    resp = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.RESPONSE,
                        transaction_id=bytes(range(1, 13)))
    resp.attributes["XOR-MAPPED-ADDRESS"] = ("2001:db8::1", 32853)
    resp.add_message_integrity(KEY)
    out(bytes(resp).hex())
    err = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.ERROR,
                       transaction_id=bytes(range(2, 14)))
    err.attributes["ERROR-CODE"] = (487, "Role Conflict")
    err.add_message_integrity(KEY)
    out(bytes(err).hex())


def stun_verify(items):
    for item in items:
        key_hex, msg_hex = item.split(":")
        try:
            stun.parse_message(bytes.fromhex(msg_hex), integrity_key=bytes.fromhex(key_hex))
            out("ok")
        except Exception as e:  # the parser's refusal is the answer
            out("bad " + str(e).replace("\n", " "))


async def read_line(reader):
    line = await reader.readline()
    if not line:
        raise EOFError("stdin closed")
    return line.decode().strip()


async def peer(args):
    kwargs = dict(ice_controlling=args.controlling, components=1,
                  use_ipv4=not args.ipv6_only, use_ipv6=not args.ipv4_only)
    if args.turn:
        host, port = args.turn.rsplit(":", 1)
        kwargs.update(turn_server=(host, int(port)), turn_username=args.turn_user,
                      turn_password=args.turn_password)
        if args.relay_only:
            kwargs["transport_policy"] = aioice.TransportPolicy.RELAY
    conn = aioice.Connection(**kwargs)
    await conn.gather_candidates()
    out("ufrag " + conn.local_username)
    out("pwd " + conn.local_password)
    for c in conn.local_candidates:
        out("candidate " + c.to_sdp())
    out("gathered")

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await read_line(reader)
        if line == "end":
            break
        word, _, rest = line.partition(" ")
        if word == "ufrag":
            conn.remote_username = rest
        elif word == "pwd":
            conn.remote_password = rest
        elif word == "candidate":
            await maybe_await(conn.add_remote_candidate(aioice.Candidate.from_sdp(rest)))
    try:
        await maybe_await(conn.add_remote_candidate(None))
    except Exception:
        pass
    try:
        await asyncio.wait_for(conn.connect(), args.timeout)
    except Exception as e:
        out("failed " + (str(e) or type(e).__name__))
        return 1
    pair = getattr(conn, "_nominated", {}).get(1)
    if pair is not None:
        out("connected %s:%d %s:%d" % (pair.local_candidate.host, pair.local_candidate.port,
                                        pair.remote_candidate.host, pair.remote_candidate.port))
    else:
        out("connected")
    while True:
        try:
            data = await conn.recv()
        except Exception:
            break
        await conn.send(data)
    await conn.close()
    return 0


async def bench_pair(args):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        try:
            line = await read_line(reader)
        except EOFError:
            return 0
        if line != "go":
            continue
        start = loop.time()
        a = aioice.Connection(ice_controlling=True, use_ipv6=False)
        b = aioice.Connection(ice_controlling=False, use_ipv6=False)
        await asyncio.gather(a.gather_candidates(), b.gather_candidates())
        for x, y in ((a, b), (b, a)):
            x.remote_username = y.local_username
            x.remote_password = y.local_password
            for c in y.local_candidates:
                await maybe_await(x.add_remote_candidate(c))
            await maybe_await(x.add_remote_candidate(None))
        await asyncio.gather(a.connect(), b.connect())
        elapsed = loop.time() - start
        await asyncio.gather(a.close(), b.close())
        out("%.6f" % elapsed)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--controlling", action="store_true")
    p.add_argument("--ipv4-only", action="store_true")
    p.add_argument("--ipv6-only", action="store_true")
    p.add_argument("--turn")
    p.add_argument("--turn-user")
    p.add_argument("--turn-password")
    p.add_argument("--relay-only", action="store_true")
    p.add_argument("--timeout", type=float, default=20.0)
    p.add_argument("--stun-build", action="store_true")
    p.add_argument("--bench-pair", action="store_true")
    p.add_argument("--stun-verify", nargs="*")
    args = p.parse_args()
    if args.bench_pair:
        return asyncio.run(bench_pair(args))
    if args.stun_build:
        stun_build()
        return 0
    if args.stun_verify is not None:
        stun_verify(args.stun_verify)
        return 0
    return asyncio.run(peer(args))


if __name__ == "__main__":
    sys.exit(main())
