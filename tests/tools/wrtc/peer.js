#!/usr/bin/env node
// An independent WebRTC data-channel peer for the interop tests: the libwebrtc
// build that @roamhq/wrtc ships. It speaks the tools' line protocol on
// stdin/stdout, one line each, flushed:
//   the description as one JSON line {"type":...,"sdp":...}, then one line per
//   local candidate ("candidate:..."), then "end-of-candidates";
//   the same lines from the other side on stdin.
// Flags: --offer | --answer; --echo (send every message back); --send 0,1,60000
// (messages of those sizes, bytes seeded by size, each echo compared byte for
// byte, then a clean close); --close-after (close once the exchange is done);
// --max-message-size N (the size this side announces); --channel SPEC (offer:
// label[:unordered][:retransmits=N][:lifetime=MS], repeatable, the last one
// carries the exchange; default "bootstrap"); --ice-server URL, --ice-username,
// --ice-credential, --relay (relay candidates only).
// A close is a channel close then a peer-connection close, never a bare exit.
// Exit 0 on success, non-zero with the cause on stderr; 30 s bound.
//
// --bench-pair N: two peers in this one process, N 64-byte round trips; prints
// "connect_ms <t>" and "round_trips_per_s <r>"; with --bench-bytes B also B
// bytes one way in 60000-byte messages, "bytes_per_s <r>".

'use strict';
const readline = require('readline');
const { RTCPeerConnection } = require('@roamhq/wrtc');

function fail(why) {
  process.stderr.write(`peer.js: ${why}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const a = { role: null, echo: false, send: null, closeAfter: false, maxMessageSize: null, channels: [],
              iceServers: [], relay: false, benchPair: null, benchBytes: 0, timeoutMs: 30000 };
  let server = null;
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i];
    const v = () => { if (i + 1 >= argv.length) fail(`${k} needs a value`); return argv[++i]; };
    if (k === '--offer') a.role = 'offer';
    else if (k === '--answer') a.role = 'answer';
    else if (k === '--echo') a.echo = true;
    else if (k === '--send') a.send = v().split(',').filter((s) => s !== '').map((s) => parseInt(s, 10));
    else if (k === '--close-after') a.closeAfter = true;
    else if (k === '--max-message-size') a.maxMessageSize = parseInt(v(), 10);
    else if (k === '--channel') a.channels.push(v());
    else if (k === '--ice-server') { server = { urls: [v()] }; a.iceServers.push(server); }
    else if (k === '--ice-username') { if (!server) fail('--ice-username before --ice-server'); server.username = v(); }
    else if (k === '--ice-credential') { if (!server) fail('--ice-credential before --ice-server'); server.credential = v(); }
    else if (k === '--relay') a.relay = true;
    else if (k === '--bench-pair') a.benchPair = parseInt(v(), 10);
    else if (k === '--bench-bytes') a.benchBytes = parseInt(v(), 10);
    else if (k === '--timeout-ms') a.timeoutMs = parseInt(v(), 10);
    else fail(`unknown argument ${k}`);
  }
  if (a.benchPair === null && !a.role) fail('--offer or --answer is required');
  if (a.channels.length === 0) a.channels.push('bootstrap');
  return a;
}

// Bytes of a message of `size`, seeded by its size; every tool makes the same.
function pattern(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (size + i * 7) % 251;
  return b;
}

function channelInit(spec) {
  const parts = spec.split(':');
  const init = { ordered: true };
  for (const p of parts.slice(1)) {
    if (p === 'unordered') init.ordered = false;
    else if (p.startsWith('retransmits=')) init.maxRetransmits = parseInt(p.slice(12), 10);
    else if (p.startsWith('lifetime=')) init.maxPacketLifeTime = parseInt(p.slice(9), 10);
    else fail(`bad channel option ${p}`);
  }
  return [parts[0], init];
}

function out(line) {
  process.stdout.write(line + '\n');
}

function rewriteMaxMessageSize(sdp, size) {
  if (size === null) return sdp;
  const lines = sdp.split(/\r?\n/).filter((l) => l !== '' && !l.startsWith('a=max-message-size:'));
  const at = lines.findIndex((l) => l.startsWith('a=sctp-port:'));
  lines.splice(at < 0 ? lines.length : at + 1, 0, `a=max-message-size:${size}`);
  return lines.join('\r\n') + '\r\n';
}

function firstMid(sdp) {
  const m = /^a=mid:(\S+)/m.exec(sdp);
  return m ? m[1] : '0';
}

async function closeAll(pc, channels) {
  for (const c of channels) { try { c.close(); } catch (e) { /* already closed */ } }
  await new Promise((r) => setTimeout(r, 100));
  pc.close();
}

function toBuffer(data) {
  if (typeof data === 'string') return Buffer.from(data, 'utf8');
  if (data instanceof ArrayBuffer) return Buffer.from(data);
  return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
}

async function runPeer(a) {
  const config = { iceServers: a.iceServers };
  if (a.relay) config.iceTransportPolicy = 'relay';
  const pc = new RTCPeerConnection(config);
  const channels = [];
  let exchange = null;
  let sendQueue = a.send ? a.send.slice() : null;
  let awaiting = null;
  let echoed = 0;
  let finishing = false;

  const finish = async (code, why) => {
    if (finishing) return;
    finishing = true;
    if (why) process.stderr.write(`peer.js: ${why}\n`);
    await closeAll(pc, channels);
    setTimeout(() => process.exit(code), 50);
  };

  const sendNext = () => {
    if (!sendQueue) return;
    if (sendQueue.length === 0) { finish(0); return; }
    const size = sendQueue.shift();
    awaiting = pattern(size);
    exchange.send(awaiting);
  };

  const attach = (ch) => {
    channels.push(ch);
    ch.binaryType = 'arraybuffer';
    ch.onmessage = (ev) => {
      const got = toBuffer(ev.data);
      if (a.echo) {
        ch.send(got);
        echoed++;
        if (a.closeAfter) finish(0);
        return;
      }
      if (awaiting !== null && ch === exchange) {
        if (!got.equals(awaiting)) { finish(1, `echo of ${awaiting.length} bytes differs (${got.length} bytes back)`); return; }
        awaiting = null;
        sendNext();
      }
    };
    ch.onclose = () => {
      if (ch === exchange && !finishing) {
        if (awaiting !== null) finish(1, 'channel closed before the echo');
        else finish(0);
      }
    };
    let opened = false;
    ch.onopen = () => {
      // Called by hand when the channel came open; the event may follow.
      if (opened) return;
      opened = true;
      process.stderr.write(`peer.js: channel ${ch.label} open (ordered ${ch.ordered}, ` +
                           `maxRetransmits ${ch.maxRetransmits}, maxPacketLifeTime ${ch.maxPacketLifeTime}, ` +
                           `protocol "${ch.protocol}")\n`);
      if (ch === exchange) sendNext();
    };
  };

  pc.onicecandidate = (ev) => {
    if (ev.candidate && ev.candidate.candidate) out(ev.candidate.candidate);
    else if (!ev.candidate) out('end-of-candidates');
  };
  pc.onconnectionstatechange = () => {
    const s = pc.connectionState;
    if (s === 'failed') finish(1, 'connection failed');
    if (s === 'closed' && !finishing) finish(exchange && awaiting === null ? 0 : 1, 'connection closed');
  };
  pc.ondatachannel = (ev) => {
    attach(ev.channel);
    if (!exchange) exchange = ev.channel;
    if (ev.channel.readyState === 'open') ev.channel.onopen();
  };

  if (a.role === 'offer') {
    a.channels.forEach((spec, i) => {
      const [label, init] = channelInit(spec);
      const ch = pc.createDataChannel(label, init);
      attach(ch);
      if (i === a.channels.length - 1) exchange = ch;
    });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    out(JSON.stringify({ type: 'offer', sdp: rewriteMaxMessageSize(pc.localDescription.sdp, a.maxMessageSize) }));
  }

  let mid = '0';
  const rl = readline.createInterface({ input: process.stdin, terminal: false });
  rl.on('line', async (line) => {
    try {
      line = line.trim();
      if (line === '') return;
      if (line.startsWith('{')) {
        const d = JSON.parse(line);
        mid = firstMid(d.sdp);
        await pc.setRemoteDescription({ type: d.type, sdp: d.sdp });
        if (a.role === 'answer') {
          const answer = await pc.createAnswer();
          await pc.setLocalDescription(answer);
          out(JSON.stringify({ type: 'answer',
                               sdp: rewriteMaxMessageSize(pc.localDescription.sdp, a.maxMessageSize) }));
        }
      } else if (line.startsWith('candidate:')) {
        await pc.addIceCandidate({ candidate: line, sdpMid: mid, sdpMLineIndex: 0 });
      } else if (line === 'end-of-candidates') {
        // libwebrtc needs no explicit end.
      } else {
        fail(`unexpected line: ${line}`);
      }
    } catch (e) {
      finish(1, `${e}`);
    }
  });
}

async function runBenchPair(n, bytes) {
  const t0 = process.hrtime.bigint();
  const a = new RTCPeerConnection({ iceServers: [] });
  const b = new RTCPeerConnection({ iceServers: [] });
  a.onicecandidate = (ev) => { if (ev.candidate) b.addIceCandidate(ev.candidate).catch(() => {}); };
  b.onicecandidate = (ev) => { if (ev.candidate) a.addIceCandidate(ev.candidate).catch(() => {}); };
  const ca = a.createDataChannel('bootstrap');
  ca.binaryType = 'arraybuffer';
  const opened = [new Promise((r) => { ca.onopen = r; })];
  let cb = null;
  opened.push(new Promise((r) => {
    b.ondatachannel = (ev) => {
      cb = ev.channel;
      cb.binaryType = 'arraybuffer';
      if (cb.readyState === 'open') r(); else cb.onopen = r;
    };
  }));
  const offer = await a.createOffer();
  await a.setLocalDescription(offer);
  await b.setRemoteDescription(offer);
  const answer = await b.createAnswer();
  await b.setLocalDescription(answer);
  await a.setRemoteDescription(answer);
  await Promise.all(opened);
  const connectMs = Number(process.hrtime.bigint() - t0) / 1e6;
  cb.onmessage = (ev) => cb.send(ev.data);
  const msg = Buffer.alloc(64, 7);
  let left = n;
  const t1 = process.hrtime.bigint();
  await new Promise((r) => {
    ca.onmessage = () => { if (--left === 0) r(); else ca.send(msg); };
    ca.send(msg);
  });
  const secs = Number(process.hrtime.bigint() - t1) / 1e9;
  out(`connect_ms ${connectMs.toFixed(3)}`);
  out(`round_trips_per_s ${(n / secs).toFixed(1)}`);
  if (bytes > 0) {
    const chunk = Buffer.alloc(60000, 3);
    let got = 0;
    const t2 = process.hrtime.bigint();
    await new Promise((r) => {
      cb.onmessage = (ev) => { got += ev.data.byteLength; if (got >= bytes) r(); };
      let sent = 0;
      // Keep a few MiB queued; polled, since the low-water event is not dependable here.
      const pump = () => {
        while (sent < bytes && ca.bufferedAmount < (4 << 20)) { ca.send(chunk); sent += chunk.length; }
        if (sent < bytes) setTimeout(pump, 1);
      };
      pump();
    });
    const s2 = Number(process.hrtime.bigint() - t2) / 1e9;
    out(`bytes_per_s ${(got / s2).toFixed(0)}`);
  }
  ca.close();
  await new Promise((r) => setTimeout(r, 50));
  a.close();
  b.close();
  setTimeout(() => process.exit(0), 50);
}

const args = parseArgs(process.argv.slice(2));
setTimeout(() => fail(`timed out after ${args.timeoutMs} ms`), args.timeoutMs);
if (args.benchPair !== null) runBenchPair(args.benchPair, args.benchBytes).catch((e) => fail(`${e}`));
else runPeer(args).catch((e) => fail(`${e}`));
