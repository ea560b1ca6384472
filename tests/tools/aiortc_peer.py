#!/usr/bin/python3
"""An independent WebRTC data-channel peer for the interop tests (aiortc).

It speaks the tools' line protocol on stdin/stdout, one line each, flushed:
the description as one JSON line {"type":...,"sdp":...}, then one line per
local candidate ("candidate:..."), then "end-of-candidates"; and reads the
same lines of the other side on stdin. aiortc does not trickle: its
description carries its candidates, so it prints "end-of-candidates" at once.

Flags: --offer | --answer; --echo (send every message back); --send 0,1,60000
(messages of those sizes, bytes seeded by size, each echo compared byte for
byte, then a clean close); --close-after (close once the exchange is done);
--max-message-size N (the size this side announces); --channel SPEC (offer:
label[:unordered][:retransmits=N][:lifetime=MS], repeatable, the last one
carries the exchange; default "bootstrap").
A close is a channel close then a peer-connection close, never a bare exit.
Exit 0 on success, non-zero with the cause on stderr; 30 s bound.
"""

import argparse
import asyncio
import json
import re
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def err(line):
    sys.stderr.write("aiortc_peer: " + line + "\n")
    sys.stderr.flush()


def pattern(size):
    """The bytes of a message of `size`, seeded by its size."""
    return bytes((size + i * 7) % 251 for i in range(size))


def channel_options(spec):
    parts = spec.split(":")
    opts = {"ordered": True}
    for p in parts[1:]:
        if p == "unordered":
            opts["ordered"] = False
        elif p.startswith("retransmits="):
            opts["maxRetransmits"] = int(p[len("retransmits="):])
        elif p.startswith("lifetime="):
            opts["maxPacketLifeTime"] = int(p[len("lifetime="):])
        else:
            raise SystemExit("bad channel option " + p)
    return parts[0], opts


def rewrite_max_message_size(sdp, size):
    if size is None:
        return sdp
    lines = [l for l in re.split(r"\r?\n", sdp) if l and not l.startswith("a=max-message-size:")]
    at = next((i for i, l in enumerate(lines) if l.startswith("a=sctpmap:") or l.startswith("a=sctp-port:")), None)
    lines.insert(len(lines) if at is None else at + 1, "a=max-message-size:%d" % size)
    return "\r\n".join(lines) + "\r\n"


def first_mid(sdp):
    m = re.search(r"^a=mid:(\S+)", sdp, re.M)
    return m.group(1) if m else "0"


class Peer:
    def __init__(self, args):
        self.args = args
        self.pc = RTCPeerConnection()
        self.channels = []
        self.exchange = None
        self.queue = list(args.send) if args.send is not None else None
        self.awaiting = None
        self.done = asyncio.get_event_loop().create_future()
        self.closing = False

    def finish(self, code, why=None):
        if why:
            err(why)
        if not self.done.done():
            self.done.set_result(code)

    def send_next(self):
        if self.queue is None:
            return
        if not self.queue:
            self.finish(0)
            return
        size = self.queue.pop(0)
        self.awaiting = pattern(size)
        self.exchange.send(self.awaiting)

    def attach(self, ch):
        self.channels.append(ch)

        @ch.on("message")
        def on_message(data):
            got = data.encode("utf-8") if isinstance(data, str) else bytes(data)
            if self.args.echo:
                ch.send(got)
                if self.args.close_after:
                    self.finish(0)
                return
            if self.awaiting is not None and ch is self.exchange:
                if got != self.awaiting:
                    self.finish(1, "echo of %d bytes differs (%d bytes back)" % (len(self.awaiting), len(got)))
                    return
                self.awaiting = None
                self.send_next()

        @ch.on("close")
        def on_close():
            if ch is self.exchange and not self.closing:
                if self.awaiting is not None:
                    self.finish(1, "channel closed before the echo")
                else:
                    self.finish(0)

        @ch.on("open")
        def on_open():
            self.opened(ch)

    def opened(self, ch):
        # Called by hand when the channel came open; the event may follow.
        if getattr(ch, "_peer_opened", False):
            return
        ch._peer_opened = True
        err("channel %s open (ordered %s, maxRetransmits %s, maxPacketLifeTime %s, protocol \"%s\")"
            % (ch.label, ch.ordered, ch.maxRetransmits, ch.maxPacketLifeTime, ch.protocol))
        if ch is self.exchange:
            self.send_next()

    async def close(self):
        self.closing = True
        for ch in self.channels:
            ch.close()
        await asyncio.sleep(0.1)
        await self.pc.close()

    async def run(self):
        pc = self.pc

        @pc.on("datachannel")
        def on_datachannel(ch):
            self.attach(ch)
            if self.exchange is None:
                self.exchange = ch
            if ch.readyState == "open":
                self.opened(ch)

        @pc.on("connectionstatechange")
        def on_state():
            if pc.connectionState == "failed":
                self.finish(1, "connection failed")
            elif pc.connectionState == "closed" and not self.closing:
                self.finish(0 if self.awaiting is None else 1, "connection closed")

        if self.args.offer:
            for i, spec in enumerate(self.args.channel or ["bootstrap"]):
                label, opts = channel_options(spec)
                ch = pc.createDataChannel(label, **opts)
                self.attach(ch)
                self.exchange = ch
            await pc.setLocalDescription(await pc.createOffer())
            self.print_local()

        loop = asyncio.get_event_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        reading = asyncio.ensure_future(self.read_lines(reader))
        code = await self.done
        reading.cancel()
        await self.close()
        return code

    def print_local(self):
        d = self.pc.localDescription
        out(json.dumps({"type": d.type, "sdp": rewrite_max_message_size(d.sdp, self.args.max_message_size)}))
        out("end-of-candidates")

    async def read_lines(self, reader):
        mid = "0"
        while True:
            raw = await reader.readline()
            if not raw:
                return
            line = raw.decode().strip()
            if not line:
                continue
            try:
                if line.startswith("{"):
                    d = json.loads(line)
                    mid = first_mid(d["sdp"])
                    await self.pc.setRemoteDescription(RTCSessionDescription(sdp=d["sdp"], type=d["type"]))
                    if not self.args.offer:
                        await self.pc.setLocalDescription(await self.pc.createAnswer())
                        self.print_local()
                elif line.startswith("candidate:"):
                    c = candidate_from_sdp(line[len("candidate:"):])
                    c.sdpMid = mid
                    c.sdpMLineIndex = 0
                    await self.pc.addIceCandidate(c)
                elif line == "end-of-candidates":
                    pass
                else:
                    self.finish(1, "unexpected line: " + line)
            except Exception as e:  # any failure ends the run with its cause
                self.finish(1, "%s: %s" % (type(e).__name__, e))


async def main():
    p = argparse.ArgumentParser()
    role = p.add_mutually_exclusive_group(required=True)
    role.add_argument("--offer", action="store_true")
    role.add_argument("--answer", action="store_true")
    p.add_argument("--echo", action="store_true")
    p.add_argument("--send", type=lambda s: [int(x) for x in s.split(",") if x != ""])
    p.add_argument("--close-after", action="store_true")
    p.add_argument("--max-message-size", type=int)
    p.add_argument("--channel", action="append")
    p.add_argument("--timeout", type=float, default=30.0)
    args = p.parse_args()
    peer = Peer(args)
    try:
        return await asyncio.wait_for(peer.run(), args.timeout)
    except asyncio.TimeoutError:
        err("timed out after %g s" % args.timeout)
        return 2


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
