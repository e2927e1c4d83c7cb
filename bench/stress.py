#!/usr/bin/env python3
"""Mixed writers against the running program, then a check of the storage folder.

    stress.py PORT STORAGE [CLIENTS [OPS]]

First the reference: CLIENTS threads each read action=stats OPS times. Then CLIENTS threads (default 8) each run OPS operations (default 500) over their own
keep-alive connection: pasted texts (action text), uploads of small files, edits
(update), deletes and restores of the items they made. Afterwards index.json must
match the item folders exactly: every items/<id>/meta.json has its index entry, every
entry has its folder, and no trashed item is indexed. Prints the figures on one line
each; exits 1 when a request failed or the storage folder does not match.
"""
import http.client
import json
import os
import random
import sys
import threading
import time
import urllib.parse

TIME_LIMIT = 600  # seconds for the whole run; the clients stop early past it


class Client(threading.Thread):
    def __init__(self, port, n, ops, deadline, reference=False):
        super().__init__(daemon=True)
        self.reference = reference
        self.port, self.n, self.ops, self.deadline = port, n, ops, deadline
        self.rng = random.Random(1000 + n)
        self.live, self.trashed = [], []
        self.done = 0
        self.failures = []
        self.counts = {}

    def conn(self):
        if getattr(self, "_conn", None) is None:
            self._conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        return self._conn

    def request(self, body, content_type):
        for attempt in (0, 1):
            try:
                c = self.conn()
                c.request("POST", "/api.php", body=body, headers={"Content-Type": content_type})
                r = c.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    c.close()
                    self._conn = None
                return r.status, data
            except (http.client.HTTPException, OSError) as e:
                self._conn = None
                # A keep-alive connection the server closed between two requests is
                # opened again once; anything else is a failed request.
                if attempt == 1 or not isinstance(e, (http.client.RemoteDisconnected, BrokenPipeError,
                                                      ConnectionResetError)):
                    return None, str(e).encode()
        return None, b""

    def get(self, op, target):
        for attempt in (0, 1):
            try:
                c = self.conn()
                c.request("GET", target)
                r = c.getresponse()
                data = r.read()
                return self.answer(op, r.status, data)
            except (http.client.HTTPException, OSError) as e:
                self._conn = None
                if attempt == 1:
                    return self.answer(op, None, str(e).encode())
        return None

    def post(self, op, fields):
        status, data = self.request(urllib.parse.urlencode(fields), "application/x-www-form-urlencoded")
        return self.answer(op, status, data)

    def upload(self, name, content, fields):
        boundary = "stress%016x" % self.rng.getrandbits(64)
        parts = []
        for k, v in fields:
            parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                          % (boundary, k, v)).encode())
        parts.append(('--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n'
                      'Content-Type: text/plain\r\n\r\n' % (boundary, name)).encode() + content + b"\r\n")
        parts.append(("--%s--\r\n" % boundary).encode())
        status, data = self.request(b"".join(parts), "multipart/form-data; boundary=" + boundary)
        return self.answer("upload", status, data)

    def answer(self, op, status, data):
        self.counts[op] = self.counts.get(op, 0) + 1
        try:
            reply = json.loads(data)
        except ValueError:
            reply = None
        if status != 200 or not isinstance(reply, dict) or reply.get("ok") is not True:
            self.failures.append("%s: HTTP %s %s" % (op, status, data[:200].decode("utf-8", "replace")))
            return None
        return reply

    def words(self, n):
        return " ".join(self.rng.choice(WORDS) for _ in range(n))

    def run(self):
        if self.reference:
            # The same clients and connections on a read that changes nothing: the cost of
            # the requests themselves, the reference for the mixed writes.
            for _ in range(self.ops):
                self.get("stats", "/api.php?action=stats")
                self.done += 1
            return
        for i in range(self.ops):
            if time.monotonic() > self.deadline:
                break
            roll = self.rng.random()
            if roll < 0.10 and self.trashed:
                item = self.trashed.pop(self.rng.randrange(len(self.trashed)))
                if self.post("restore", [("action", "restore"), ("id", item)]) is not None:
                    self.live.append(item)
            elif roll < 0.25 and self.live:
                item = self.live.pop(self.rng.randrange(len(self.live)))
                r = self.post("delete", [("action", "delete"), ("id", item), ("confirm", "1")])
                if r is not None and item in r.get("trashed", []):
                    self.trashed.append(item)
                elif r is not None:
                    self.failures.append("delete: %s not trashed: %s" % (item, r))
            elif roll < 0.50 and self.live:
                item = self.rng.choice(self.live)
                self.post("update", [("action", "update"), ("id", item), ("title", self.words(4)),
                                     ("tags", "stress, client%d" % self.n), ("text", self.words(60))])
            elif roll < 0.70:
                content = ("%s\n\n%s\n" % (self.words(30), self.words(200))).encode()
                r = self.upload("note-%d-%d.txt" % (self.n, i), content, [("action", "upload"), ("ai", "0")])
                if r is not None:
                    self.live.append(r["item"]["id"])
            else:
                r = self.post("text", [("action", "text"), ("ai", "0"), ("title", self.words(3)),
                                       ("text", self.words(self.rng.randrange(20, 400)))])
                if r is not None:
                    self.live.append(r["item"]["id"])
            self.done += 1


WORDS = ("council budget plan park road river school library \u00e9t\u00e9 caf\u00e9 \u2014 "
         "notes minutes vote zoning bridge market harbour").split()


def index_ids(storage):
    with open(os.path.join(storage, "index.json"), encoding="utf-8") as f:
        index = json.load(f)
    if isinstance(index, dict) and isinstance(index.get("items"), (list, dict)):
        index = index["items"]
    if isinstance(index, dict):
        return set(index)
    return {e["id"] for e in index}


def folder_ids(storage, sub):
    out, bad = set(), []
    base = os.path.join(storage, sub)
    if not os.path.isdir(base):
        return out, bad
    for name in os.listdir(base):
        meta = os.path.join(base, name, "meta.json")
        try:
            with open(meta, encoding="utf-8") as f:
                record = json.load(f)
            if sub == "items" and record.get("id") != name:
                bad.append("%s/%s holds the record of %s" % (sub, name, record.get("id")))
            out.add(name)
        except (OSError, ValueError) as e:
            bad.append("%s/%s: %s" % (sub, name, e))
    return out, bad


def main():
    port, storage = int(sys.argv[1]), sys.argv[2]
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    ops = int(sys.argv[4]) if len(sys.argv) > 4 else 500
    start = time.monotonic()
    readers = [Client(port, n, ops, start + TIME_LIMIT, reference=True) for n in range(clients)]
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    ref_elapsed = time.monotonic() - start
    ref_done = sum(t.done for t in readers)
    ref_failures = [f for t in readers for f in t.failures]

    start = time.monotonic()
    threads = [Client(port, n, ops, start + TIME_LIMIT) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    done = sum(t.done for t in threads)
    failures = [f for t in threads for f in t.failures]
    counts = {}
    for t in threads:
        for k, v in t.counts.items():
            counts[k] = counts.get(k, 0) + v

    indexed = index_ids(storage)
    items, bad_items = folder_ids(storage, "items")
    trash, bad_trash = folder_ids(storage, "trash")
    mismatches = ["indexed without a folder: " + i for i in sorted(indexed - items)]
    mismatches += ["folder without an index entry: " + i for i in sorted(items - indexed)]
    mismatches += ["trashed but indexed: " + i for i in sorted(trash & indexed)]
    mismatches += bad_items + bad_trash
    expected_live = {i for t in threads for i in t.live}
    expected_trash = {i for t in threads for i in t.trashed}
    mismatches += ["acknowledged item missing: " + i for i in sorted(expected_live - items)]
    mismatches += ["acknowledged delete not in the trash: " + i for i in sorted(expected_trash - trash)]

    print("operations %d of %d in %.1f s: %.0f ops/s  (%s)" % (
        done, clients * ops, elapsed, done / elapsed,
        ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    print("reference: %d action=stats reads in %.1f s: %.0f ops/s; the mixed writes run at %.2f x that" % (
        ref_done, ref_elapsed, ref_done / ref_elapsed, (done / elapsed) / (ref_done / ref_elapsed)))
    failures += ref_failures
    print("failed requests %d" % len(failures))
    for f in failures[:10]:
        print("  " + f)
    print("items %d, trashed %d, index entries %d, mismatches %d" % (len(items), len(trash), len(indexed),
                                                                    len(mismatches)))
    for m in mismatches[:10]:
        print("  " + m)
    sys.exit(1 if failures or mismatches or done < clients * ops else 0)


if __name__ == "__main__":
    main()
