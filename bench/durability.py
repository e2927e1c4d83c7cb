"""Timings for bench/run_durability.sh: the cost of the flushes of a change, and the start-up.

  durability.py ops BINARY ARCHIVE VICTIM WORK N SAMPLES LABEL
      one fresh server of BINARY on ARCHIVE: N updates of VICTIM's notes and N uploads of a
      small text file, each timed from sending to the end of its answer; appends
      "LABEL-update ms" and "LABEL-upload ms" lines to SAMPLES; the uploaded items are
      deleted again and the trash emptied of them, so the archive keeps its size.
  durability.py startup BINARY ARCHIVE WORK SAMPLES LABEL [SHIM]
      the time from starting BINARY on ARCHIVE to the answer of its first list; with SHIM
      (the fault shim), an update is first cut off by kill -9 between its meta.json and its
      index.json, so the start has an interrupted change to repair.
  durability.py report SAMPLES
      the ratios: flushes of the change under test over today's, and the start with an
      interrupted change over one without.
"""
import http.client, json, os, shutil, signal, socket, statistics, subprocess, sys, time, urllib.parse

BANNER = b"Close this window to stop Bramblecove."


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(binary, archive, work, env_extra=None):
    """A fresh server; returns (process, port) once its banner is out."""
    port = free_port()
    cfg = os.path.join(work, "cfg", "Bramblecove")
    os.makedirs(cfg, exist_ok=True)
    with open(os.path.join(cfg, "config.json"), "w") as f:
        json.dump({"storage": archive, "host": "127.0.0.1", "port": port, "open_browser": False}, f)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "cfg"), HOME=work, BRAMBLECOVE_NO_MINIMIZE="1")
    env.update(env_extra or {})
    proc = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = b""
    while BANNER not in out:
        chunk = proc.stdout.read1(4096)
        if not chunk:
            raise RuntimeError("the server did not start: " + out.decode(errors="replace")[-500:])
        out += chunk
    return proc, port


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait()


def request(port, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        t0 = time.perf_counter()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        return (time.perf_counter() - t0) * 1e3, r.status, data
    finally:
        c.close()


def form(port, fields):
    ms, status, data = request(port, "POST", "/api.php", urllib.parse.urlencode(fields, doseq=True).encode(),
                               {"Content-Type": "application/x-www-form-urlencoded"})
    if status != 200:
        raise RuntimeError(f"HTTP {status}: {data[:200]!r}")
    return ms, json.loads(data)


def upload(port, text):
    b = "----BenchBoundary7d1"
    body = (f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.txt\"\r\n"
            f"Content-Type: text/plain\r\n\r\n{text}\r\n--{b}\r\nContent-Disposition: form-data; "
            f"name=\"ai\"\r\n\r\n0\r\n--{b}--\r\n").encode()
    ms, status, data = request(port, "POST", "/api.php?action=upload", body,
                               {"Content-Type": "multipart/form-data; boundary=" + b})
    if status != 200:
        raise RuntimeError(f"upload: HTTP {status}: {data[:200]!r}")
    return ms, json.loads(data)["item"]["id"]


def ops(binary, archive, victim, work, n, samples, label):
    proc, port = start(binary, archive, work)
    out = open(samples, "a")
    made = []
    try:
        for k in range(n):
            ms, _ = form(port, {"action": "update", "id": victim, "notes": f"bench {label} {k} {time.time()}"})
            out.write(f"{label}-update\t{ms:.3f}\n")
            ms, made_id = upload(port, f"bench upload {k} " + "x" * 20000)
            made.append(made_id)
            out.write(f"{label}-upload\t{ms:.3f}\n")
        form(port, {"action": "delete", "confirm": "1", "ids[]": made})
    finally:
        out.close()
        stop(proc)
        for i in made:
            shutil.rmtree(os.path.join(archive, "trash", i), ignore_errors=True)


def interrupt(binary, archive, work, shim):
    """Cuts an update off with kill -9 between its meta.json and its index.json."""
    control, trace = os.path.join(work, "control"), os.path.join(work, "trace")
    env = {"LD_PRELOAD": shim, "BC_FAULT_CONTROL": control, "BC_FAULT_EXE": binary}

    def arm(gen, mode, at):
        if os.path.exists(trace):
            os.remove(trace)
        with open(control + ".new", "w") as f:
            f.write(f"gen={gen}\nmode={mode}\nat={at}\ntrace={trace}\nprefix={os.path.realpath(archive)}\n")
        os.rename(control + ".new", control)

    victim = sorted(os.listdir(os.path.join(archive, "items")))[0]
    proc, port = start(binary, archive, work, env)
    arm(1, "count", 0)
    form(port, {"action": "update", "id": victim, "notes": f"counted {time.time()}"})
    calls = [line.split("\t") for line in open(trace)]
    at = next(int(c[0]) for c in calls if c[1].startswith("rename") and c[3].endswith("/meta.json")) + 1
    arm(2, "kill", at)
    try:
        form(port, {"action": "update", "id": victim, "notes": f"cut off {time.time()}"})
    except (OSError, http.client.HTTPException, json.JSONDecodeError, RuntimeError):
        pass
    proc.wait()
    os.remove(control)


def startup(binary, archive, work, samples, label, shim=None):
    if shim:
        interrupt(binary, archive, work, shim)
    t0 = time.perf_counter()
    proc, port = start(binary, archive, work)
    _, status, _ = request(port, "GET", "/api.php?action=list&per=50")
    ms = (time.perf_counter() - t0) * 1e3
    stop(proc)
    if status != 200:
        raise RuntimeError(f"the first list answered HTTP {status}")
    with open(samples, "a") as out:
        out.write(f"{label}\t{ms:.3f}\n")


def report(samples):
    rows = {}
    for line in open(samples):
        key, ms = line.split("\t")
        rows.setdefault(key, []).append(float(ms))
    med = {k: statistics.median(v) for k, v in rows.items()}

    def line(label, a, b):
        if a not in med or b not in med:
            print(f"{label:<58} no measurement")
            return
        print(f"{label:<58} {med[a] / med[b]:6.2f}   {med[a]:9.2f} ms vs {med[b]:9.2f} ms"
              f"  (n={len(rows[a])}, {len(rows[b])})")

    print("figure / reference: ratio of the medians; medians of each")
    line("update, change under test / today's code", "new-update", "ref-update")
    line("upload, change under test / today's code", "new-upload", "ref-upload")
    line("start-up to first list, interrupted change / none", "start-interrupted", "start-clean")


if __name__ == "__main__":
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "ops":
        ops(a[0], a[1], a[2], a[3], int(a[4]), a[5], a[6])
    elif cmd == "startup":
        startup(a[0], a[1], a[2], a[3], a[4], a[5] if len(a) > 5 else None)
    else:
        report(a[0])
