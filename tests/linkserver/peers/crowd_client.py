#!/usr/bin/python3
"""Many clients of a link server at once, on python3-zmq, written from the frame tables
alone.

It prints "READY" and takes commands on standard input, one per line:
  fill N M        opens N DEALERs on --connect and has each send M echo requests to
                  --module at once, without waiting for answers:
                  [module][28][0x17][client >> 8][client & 0xFF][n][24 bytes counting from n]
                  (n = 0..M-1, modulo 256); prints "FILLED <frames sent>" once every
                  frame has been handed to its socket
  open N HEX      opens N DEALERs on --connect that each send one frame with these
                  bytes and stay; prints "OPENED <how many got a frame back within 10 s>"
                  (their later frames are not read)
  idle N          opens N DEALERs on --connect that send nothing (and read nothing);
                  prints "IDLE N" once they have been asked to connect (the connections
                  are made in the background)
  keep N K [MS]   opens N DEALERs on --connect that each keep K echo requests in flight
                  (numbered as for fill, the clients counting on from those opened
                  before): K at once, then one more for every answer that comes back
                  (MS milliseconds after it, when given); prints "KEEPING N" once the
                  first K of each are handed to their sockets
  answered        prints "ANSWERED <answers the kept clients have taken so far>"
  churn MS        from now on, every MS milliseconds, opens one more DEALER that sends
                  nothing and closes the one opened by the churn before it; prints
                  "CHURN" at once
  leave           closes every DEALER opened so far, without waiting for anything;
                  prints "LEFT <frames received>" (the frames waiting for them then, and
                  the answers the kept clients took: the others' are never read before)
  quit            ends
"""
import argparse
import heapq
import os
import resource
import sys
import time

import zmq

ECHO = 0x17


def echo_request(module, client, n):
    data = bytes([ECHO, client >> 8 & 0xFF, client & 0xFF, n & 0xFF]) + bytes((n + i) & 0xFF for i in range(24))
    return bytes([module, len(data)]) + data


def fill(context, endpoint, module, count, requests):
    sockets = []
    for c in range(count):
        s = context.socket(zmq.DEALER)
        s.setsockopt(zmq.LINGER, 0)
        # Every request is queued here at once; what the server does not take yet waits in
        # this process and in the kernel, as it would for a client that pipelines.
        s.setsockopt(zmq.SNDHWM, requests + 16)
        s.setsockopt(zmq.RCVHWM, 0)
        s.connect(endpoint)
        sockets.append(s)
    sent = 0
    for c, s in enumerate(sockets):
        for n in range(requests):
            s.send(echo_request(module, c, n))
            sent += 1
    return sockets, sent


def open_clients(context, endpoint, count, frame):
    sockets = []
    for _ in range(count):
        s = context.socket(zmq.DEALER)
        s.setsockopt(zmq.LINGER, 0)
        s.connect(endpoint)
        s.send(frame)
        sockets.append(s)
    answered = 0
    deadline = time.monotonic() + 10
    for s in sockets:
        if s.poll(max(0, int((deadline - time.monotonic()) * 1000)), zmq.POLLIN):
            answered += 1
    return sockets, answered


def keep(context, endpoint, module, count, depth, first):
    """Clients first .. first + count - 1, each with depth requests in flight; returns
    {socket: [client, next n]}."""
    kept = {}
    for c in range(first, first + count):
        s = context.socket(zmq.DEALER)
        s.setsockopt(zmq.LINGER, 0)
        s.connect(endpoint)
        for n in range(depth):
            s.send(echo_request(module, c, n))
        kept[s] = [c, depth]
    return kept


def idle(context, endpoint, count):
    sockets = []
    for _ in range(count):
        s = context.socket(zmq.DEALER)
        s.setsockopt(zmq.LINGER, 0)
        s.connect(endpoint)
        sockets.append(s)
    return sockets


def enough_descriptors(wanted=16384):
    """Each DEALER takes two descriptors or more: the limit is raised as far as it goes."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for limit in ((max(soft, wanted), max(hard, wanted)), (hard, hard)):
        try:
            if limit[0] > soft:
                resource.setrlimit(resource.RLIMIT_NOFILE, limit)
            return
        except (ValueError, OSError):
            continue


def main():
    enough_descriptors()
    parser = argparse.ArgumentParser()
    parser.add_argument('--connect', required=True)
    parser.add_argument('--module', type=lambda t: int(t, 0), default=0x04)
    args = parser.parse_args()

    context = zmq.Context()
    context.set(zmq.MAX_SOCKETS, 8192)
    sockets = []
    kept = {}
    clients = 0
    answered = 0
    keep_pause = 0.0
    due = []   # (when, sequence, socket): the kept clients' next requests, paused
    sequence = 0
    poller = zmq.Poller()
    stdin = sys.stdin.fileno()
    poller.register(stdin, zmq.POLLIN)
    print('READY', flush=True)
    pending = b''
    churn_ms, churned, next_churn = None, None, 0.0
    while True:
        timeout = None
        now = time.monotonic()
        while due and due[0][0] <= now:
            socket = heapq.heappop(due)[2]
            if socket in kept:
                client = kept[socket]
                socket.send(echo_request(args.module, client[0], client[1]))
                client[1] += 1
        if due:
            timeout = max(0.0, due[0][0] - time.monotonic()) * 1000
        if churn_ms is not None:
            now = time.monotonic()
            if now >= next_churn:
                fresh = idle(context, args.connect, 1)[0]
                if churned is not None:
                    churned.close()
                churned = fresh
                next_churn = now + churn_ms / 1000.0
            churn_wait = max(0.0, next_churn - time.monotonic()) * 1000
            timeout = churn_wait if timeout is None else min(timeout, churn_wait)
        ready = poller.poll(timeout)
        commands = False
        for what, _ in ready:
            if what == stdin:
                commands = True
                continue
            # A kept client: every answer sends its next request.
            while True:
                try:
                    what.recv(zmq.NOBLOCK)
                except zmq.Again:
                    break
                answered += 1
                if keep_pause > 0:
                    sequence += 1
                    heapq.heappush(due, (time.monotonic() + keep_pause, sequence, what))
                    continue
                client = kept[what]
                what.send(echo_request(args.module, client[0], client[1]))
                client[1] += 1
        if not commands:
            continue
        chunk = os.read(stdin, 65536)
        if not chunk:
            break
        pending += chunk
        done = False
        while b'\n' in pending:
            line, pending = pending.split(b'\n', 1)
            words = line.decode().split()
            if not words:
                continue
            if words[0] == 'fill':
                opened, sent = fill(context, args.connect, args.module, int(words[1]), int(words[2]))
                sockets += opened
                print('FILLED %d' % sent, flush=True)
            elif words[0] == 'open':
                opened, answered_now = open_clients(context, args.connect, int(words[1]), bytes.fromhex(words[2]))
                sockets += opened
                print('OPENED %d' % answered_now, flush=True)
            elif words[0] == 'idle':
                sockets += idle(context, args.connect, int(words[1]))
                print('IDLE %s' % words[1], flush=True)
            elif words[0] == 'keep':
                keep_pause = int(words[3]) / 1000.0 if len(words) > 3 else 0.0
                more = keep(context, args.connect, args.module, int(words[1]), int(words[2]), clients)
                clients += int(words[1])
                for s in more:
                    poller.register(s, zmq.POLLIN)
                kept.update(more)
                print('KEEPING %s' % words[1], flush=True)
            elif words[0] == 'answered':
                print('ANSWERED %d' % answered, flush=True)
            elif words[0] == 'churn':
                churn_ms, next_churn = int(words[1]), 0.0
                print('CHURN', flush=True)
            elif words[0] == 'leave':
                received = 0
                for s in sockets:
                    while True:
                        try:
                            s.recv(zmq.NOBLOCK)
                            received += 1
                        except zmq.Again:
                            break
                    s.close()
                for s in kept:
                    poller.unregister(s)
                    s.close()
                sockets, kept, due = [], {}, []
                if churned is not None:
                    churned.close()
                churn_ms, churned = None, None
                print('LEFT %d' % (received + answered), flush=True)
                answered = 0
            elif words[0] == 'quit':
                done = True
                break
        if done:
            break
    for s in sockets + list(kept):
        s.close()
    if churned is not None:
        churned.close()
    context.term()


if __name__ == '__main__':
    main()
