"""Request timings of one fresh server on a synthetic archive, each beside its reference.

  scale.py measure PORT ARCHIVE VICTIM SAMPLES   one repetition; appends its pairs to SAMPLES
  scale.py report SAMPLES ITEMS                  the table of one archive size

Requests go through http.client, a new connection each as a browser's first request would,
timed from sending to the last byte of the answer. Each measurement runs right before its
reference, so both see the same load on the machine; SAMPLES holds one pair a line:
figure, measured, reference.
"""
import http.client, json, os, socket, statistics, subprocess, sys, time, urllib.parse

TIMEOUT = float(os.environ.get("REQUEST_TIMEOUT", "120"))
WARM_PAIRS = 3  # pairs per repetition for the figures of a warm server
# Two words every entry of the archive holds, once each (in its source and its category),
# so that each search text is read to its end: the worst case of scanning, scoring and
# ordering, every entry a hit. Then a phrase that few entries hold, with a filter.
EVERY = "example category"
PHRASE = '"quartz saffron"'
PHRASE_FILTER = "type=document"
SEARCHES = (("every", EVERY, ""), ("phrase", PHRASE, "&" + PHRASE_FILTER))
DEEP_TERMS = (("zephyr", "every item"), ("quokka", "1 in 100"))
SMALL = 1000  # at this size and below the searches are held to the facets reply


def aim_at(small, large):
    """An aim that differs for the small archives."""
    return lambda items: small if items <= SMALL else large


# figure key, label, reference label, aim (at most this ratio, or a function of the
# archive's size giving it; None: no aim), unit
FIGURES = [
    ("first", "first list after start-up", "CPython json.loads of index.json", 0.3, "ms"),
    ("list", "list per=50, warm", "cached facets reply", 3.0, "ms"),
] + [
    line
    for key, q, f in SEARCHES
    for line in (
        (key, f"search {q}{' ' + f[1:] if f else ''}", "reading index.json into a reused buffer",
         aim_at(None, 0.5 if key == "every" else 0.25), "ms"),
        (key + "@facets", f"search {q}{' ' + f[1:] if f else ''}", "cached facets reply", aim_at(3.0, None), "ms"),
    )
] + [
    # Not an aim: how much of a read into fresh memory is the fresh memory, not the copy.
    ("read", "python open+read of index.json", "reading it into a reused buffer", None, "ms"),
] + [
    ("deep-" + t, f"deep search {t} ({who})", f"grep -F -c -r {t} content.txt", 0.5, "ms")
    for t, who in DEEP_TERMS
] + [
    ("update", "update of notes (POST)", "index.json bytes: temp + fsync + rename", 1.1, "ms"),
    ("peak", "server peak memory (VmHWM)", "size of index.json", lambda items: 2.0 if items >= 100000 else None, "MiB"),
    ("rss", "server memory after the requests (VmRSS)", "size of index.json",
     lambda items: 1.5 if items >= 100000 else None, "MiB"),
]


class Timeout(Exception):
    pass


def request(port, method, path, body=None):
    """Milliseconds from sending the request to the end of a 200 answer."""
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        t0 = time.perf_counter()
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        ms = (time.perf_counter() - t0) * 1e3
    except (socket.timeout, TimeoutError):
        raise Timeout(f"TIMEOUT: {method} {path[:60]} gave no whole answer within {TIMEOUT:g} s")
    except (OSError, http.client.HTTPException) as e:
        raise RuntimeError(f"FAILED: {method} {path[:60]}: {e}")
    finally:
        c.close()
    if r.status != 200:
        raise RuntimeError(f"FAILED: {method} {path[:60]}: HTTP {r.status} {data[:200]!r}")
    return ms, data


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1e3


def read_whole(path):
    with open(path, "rb") as f:
        return f.read()


class ReusedBuffer:
    """index.json read whole into one buffer that every read reuses, its pages already in
    memory: the page cache's own rate, without the cost of fresh memory."""

    def __init__(self, path):
        self.path = path
        self.buf = bytearray(os.path.getsize(path) + 1)
        self.read()

    def read(self):
        view = memoryview(self.buf)
        got = 0
        with open(self.path, "rb", buffering=0) as f:
            while True:
                n = f.readinto(view[got:])
                if not n:
                    break
                got += n
                if got == len(self.buf):  # grown since: a larger buffer next time
                    self.buf = bytearray(2 * len(self.buf))
                    view = memoryview(self.buf)
                    f.seek(0)
                    got = 0
        return got


def rewrite(path, data):
    """The same bytes written anew next to index.json, the way the program replaces a file."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)


def measure(port, archive, victim, samples):
    index = os.path.join(archive, "index.json")
    spare = os.path.join(archive, ".bench-index.json")
    out = open(samples, "a")
    pair = lambda key, ms, ref: out.write(f"{key}\t{ms:.3f}\t{ref:.3f}\n")
    api = "/api.php?action="
    try:
        ms, body = request(port, "GET", api + "list&per=50")
        text = read_whole(index).decode()
        parsed = []
        pair("first", ms, timed(lambda: parsed.append(json.loads(text))))
        total, items = json.loads(body)["total"], len(parsed[0])
        if total != items:
            print(f"  note: the list gives total {total}, index.json holds {items} entries")
        del text, parsed
        read_whole(index)  # the first read of a run also pays for the allocator's first pages
        reused = ReusedBuffer(index)
        request(port, "GET", api + "facets")  # its counts made once, kept afterwards
        facets = lambda: request(port, "GET", api + "facets")[0]
        noted = False
        # Handing hundreds of MB back to the system (json.loads' objects, a fresh read's
        # buffer) slows the next few requests of any process on some virtual machines by
        # milliseconds: the warm pairs run before the fresh reads, and after a settling
        # request that is not counted.
        request(port, "GET", api + "facets")
        for _ in range(WARM_PAIRS):
            ms, _ = request(port, "GET", api + "list&per=50")
            pair("list", ms, facets())
            for key, q, f in SEARCHES:
                ms, body = request(port, "GET", api + "search&q=" + urllib.parse.quote(q) + f)
                pair(key, ms, timed(reused.read))
                pair(key + "@facets", ms, facets())
                if key == "every" and json.loads(body)["total"] != items and not noted:
                    noted = True
                    print(f"  note: {q} finds {json.loads(body)['total']} of {items} entries, not every one")
        for _ in range(WARM_PAIRS):
            pair("read", timed(lambda: read_whole(index)), timed(reused.read))
        del reused
        for term, _ in DEEP_TERMS:
            grep = ["grep", "-F", "-c", "-r", "--include=content.txt", term, os.path.join(archive, "items")]
            for _ in range(WARM_PAIRS):
                ms, _ = request(port, "GET", api + f"search&q={term}&deep=1")
                pair("deep-" + term, ms, timed(lambda: subprocess.run(grep, stdout=subprocess.DEVNULL)))
        for k in range(WARM_PAIRS):
            form = urllib.parse.urlencode({"action": "update", "id": victim, "notes": f"bench note {k} {time.time()}"})
            ms, _ = request(port, "POST", "/api.php", form.encode())
            data = read_whole(index)
            pair("update", ms, timed(lambda: rewrite(spare, data)))
            del data
    except (Timeout, RuntimeError) as e:
        print(f"  {e}; the rest of this repetition is skipped")
    finally:
        out.close()
        for p in (spare, spare + ".tmp"):
            if os.path.exists(p):
                os.remove(p)


def report(samples, items):
    items = int(items)
    rows = {}
    for line in open(samples):
        key, ms, ref = line.split("\t")
        rows.setdefault(key, []).append((float(ms), float(ref)))
    print(f"-- {items:,} items: figure / reference: ratio median [min..max] (aim); medians of each")
    for key, label, ref_label, aim, unit in FIGURES:
        if callable(aim):
            aim = aim(items)
        got = rows.get(key)
        if not got:
            print(f"{label:<42} / {ref_label}: no measurement (timed out or failed)")
            continue
        r = [a / b for a, b in got]
        med = statistics.median(r)
        scale = 1 / 1024 if unit == "MiB" else 1  # memory samples are KiB
        ms = statistics.median(a for a, _ in got) * scale
        ref = statistics.median(b for _, b in got) * scale
        verdict = "(no aim)" if aim is None else f"(aim <= {aim}: {'meets' if med <= aim else 'MISSES'})"
        print(f"{label:<42} / {ref_label:<40} {med:6.2f} [{min(r):.2f}..{max(r):.2f}]  "
              f"{verdict:<20} {ms:9.1f} {unit} vs {ref:9.1f} {unit}  n={len(r)}")


if __name__ == "__main__":
    if sys.argv[1] == "measure":
        measure(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        report(sys.argv[2], sys.argv[3])
