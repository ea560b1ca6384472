#!/usr/bin/python3
"""Joins two line-protocol peers: each line one prints goes to the other's
stdin. Usage: pair_peers.py -- <offerer command...> -- <answerer command...>
Exits 0 when both exit 0; otherwise 1, with each side's status and stderr."""

import subprocess
import sys
import threading


def main():
    argv = sys.argv[1:]
    if argv.count("--") != 2 or argv[0] != "--":
        sys.exit("usage: pair_peers.py -- <offerer...> -- <answerer...>")
    split = argv.index("--", 1)
    cmds = [argv[1:split], argv[split + 1:]]
    procs = [subprocess.Popen(c, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              bufsize=0) for c in cmds]
    errs = [b"", b""]

    def pump(src, dst):
        for line in iter(src.stdout.readline, b""):
            try:
                dst.stdin.write(line)
                dst.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

    def drain(i):
        errs[i] = procs[i].stderr.read()

    threads = [threading.Thread(target=pump, args=(procs[0], procs[1])),
               threading.Thread(target=pump, args=(procs[1], procs[0])),
               threading.Thread(target=drain, args=(0,)), threading.Thread(target=drain, args=(1,))]
    for t in threads:
        t.daemon = True
        t.start()
    codes = []
    for p in procs:
        try:
            codes.append(p.wait(timeout=40))
        except subprocess.TimeoutExpired:
            p.kill()
            codes.append(-9)
    for t in threads[2:]:
        t.join(timeout=2)
    for name, code, e in zip(("offerer", "answerer"), codes, errs):
        sys.stderr.write("%s exit %d\n%s" % (name, code, e.decode(errors="replace")))
    sys.exit(0 if codes == [0, 0] else 1)


if __name__ == "__main__":
    main()
