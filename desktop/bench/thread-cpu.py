#!/usr/bin/env python3
"""CPU by thread of a process tree, sampled from /proc while a bench runs.

    python3 bench/thread-cpu.py ROOT_PID OUT.json [interval_s]

Samples every descendant of ROOT_PID (Chromium's processes, the server,
anything else) every interval (0.25 s), until ROOT_PID exits or on SIGTERM/
SIGINT, then writes OUT.json and prints a summary: for each Chromium (one
browser process and its children) and each other program, the busiest threads
with CPU-seconds, the share of the window, and how often each sat near a full
core, and how long each waited for a core (a busy machine). Chromium's thread names (CrBrowserMain, ThreadPoolForeg, ...) say which
sequence did the work; a thread near 100% for most of its window is a serial
bound, while a window where no thread is busy is a wait.
"""
import json
import os
import re
import signal
import sys
import time

HZ = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf8", "replace")
    except OSError:
        return None


def stat(path):
    s = read(path)
    if s is None:
        return None
    name = s[s.index("(") + 1 : s.rindex(")")]
    f = s[s.rindex(")") + 2 :].split(" ")
    return name, f


def table():
    out = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            st = stat(f"/proc/{d}/stat")
            if st:
                out[int(d)] = st
    return out


def descendants(root, tab):
    kids = {}
    for pid, (_, f) in tab.items():
        kids.setdefault(int(f[1]), []).append(pid)
    out, stack = [], [root]
    while stack:
        p = stack.pop()
        out.append(p)
        stack.extend(kids.get(p, []))
    return out


kinds = {}


def kind(pid, comm):
    if pid in kinds:
        return kinds[pid]
    cmd = read(f"/proc/{pid}/cmdline") or ""
    args = re.split(r"[\0 ]", cmd)
    k = comm
    if "chrom" in (args[0] if args else "") or comm.startswith("chrom"):
        t = next((a[7:] for a in args if a.startswith("--type=")), None)
        if t is None:
            k = "browser"
        elif t == "utility":
            sub = next((a[19:] for a in args if a.startswith("--utility-sub-type=")), "")
            k = "network" if sub.startswith("network.") else "storage" if sub.startswith("storage.") else "utility"
        else:
            k = t
    # A child forked from the zygote shows the zygote's command line until it renames itself.
    if k not in ("zygote", "exe"):
        kinds[pid] = k
    return k


def norm(name):
    # ThreadPoolForeg / ThreadPoolForegr... and numbered workers fold together.
    return re.sub(r"\d+$", "", name).rstrip()


def main():
    root = int(sys.argv[1])
    out = sys.argv[2]
    step = float(sys.argv[3]) if len(sys.argv) > 3 else 0.25
    stop = {"now": False}
    signal.signal(signal.SIGTERM, lambda *_: stop.update(now=True))
    signal.signal(signal.SIGINT, lambda *_: stop.update(now=True))
    last = {}  # (pid, tid) -> ticks
    lastq = {}  # (pid, tid) -> run-queue wait, ns
    # group -> thread key -> {"cpu": ticks, "full": samples near a core, "first": t, "last": t}
    groups = {}
    series = {}  # group -> list of (t, {kind: ticks})
    group_of = {}
    singles = {}  # group -> (pid, tid) -> {"name", "cpu", "full"}: the busiest single threads
    t0 = time.time()
    while not stop["now"] and os.path.exists(f"/proc/{root}"):
        now = time.time() - t0
        tab = table()
        for pid in descendants(root, tab):
            if pid == root or pid not in tab:
                continue
            comm, f = tab[pid]
            k = kind(pid, comm)
            if pid not in group_of:
                if k == "browser":
                    group_of[pid] = f"chromium {pid}"
                else:
                    parent = int(f[1])
                    while parent in tab and parent not in group_of and parent != root:
                        parent = int(tab[parent][1][1])
                    group_of[pid] = group_of.get(parent, comm)
            g = group_of[pid]
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in tids:
                st = stat(f"/proc/{pid}/task/{tid}/stat")
                if not st:
                    continue
                ticks = int(st[1][11]) + int(st[1][12])
                key = (pid, int(tid))
                # Time spent runnable but waiting for a core (ns): a busy machine's share.
                ss = read(f"/proc/{pid}/task/{tid}/schedstat")
                qwait = int(ss.split()[1]) if ss else 0
                qd = qwait - lastq.get(key, qwait)
                lastq[key] = qwait
                d = ticks - last.get(key, ticks if key in last else 0)
                first_seen = key not in last
                last[key] = ticks
                if first_seen and now > step * 2:
                    # Born during the run: all its ticks are in this window.
                    pass
                elif first_seen:
                    continue
                if d <= 0 and qd <= 0:
                    continue
                th = f"{k}/{norm(st[0])}"
                e = groups.setdefault(g, {}).setdefault(th, {"cpu": 0, "qwait": 0.0, "full": 0, "peak": 0.0, "first": now, "last": now})
                e["cpu"] += d
                e["qwait"] += qd / 1e9
                share = d / HZ / step
                if share >= 0.85:
                    e["full"] += 1
                e["peak"] = max(e["peak"], share)
                e["last"] = now
                one = singles.setdefault(g, {}).setdefault(key, {"name": th, "cpu": 0, "full": 0})
                one["cpu"] += d
                if share >= 0.85:
                    one["full"] += 1
                s = series.setdefault(g, {})
                b = s.setdefault(int(now), {})
                b[th] = b.get(th, 0) + d
        time.sleep(max(0.0, step - (time.time() - t0 - now)))
    summary = {}
    lines = []
    for g, ths in groups.items():
        secs = sorted(series.get(g, {}).keys())
        if not secs:
            continue
        span = secs[-1] - secs[0] + 1
        total = sum(e["cpu"] for e in ths.values()) / HZ
        if total < 0.5:
            continue
        lines.append(f"{g}: {total:.1f} CPU-s over {span} s of activity ({total / span:.2f} cores), seconds {secs[0]}-{secs[-1]} of the sampling")
        top = sorted(ths.items(), key=lambda kv: -kv[1]["cpu"])
        for th, e in top[:14]:
            cpu = e["cpu"] / HZ
            lines.append(f"  {th:40s} {cpu:7.2f} s  {100 * cpu / span:5.1f}% of the window  {e['full']:4d} samples near a full core  peak {100 * e['peak']:.0f}%  waited for a core {e['qwait']:.2f} s")
        for (pid, tid), one in sorted(singles.get(g, {}).items(), key=lambda kv: -kv[1]["cpu"])[:5]:
            cpu = one["cpu"] / HZ
            lines.append(f"  busiest single thread {one['name']} ({pid}/{tid}): {cpu:.2f} s, {100 * cpu / span:.1f}% of the window, {one['full']} samples near a full core")
        idle = sum(1 for s in range(secs[0], secs[-1] + 1) if sum(series[g].get(s, {}).values()) / HZ < 0.3)
        lines.append(f"  seconds with under 0.3 cores busy in all its threads: {idle} of {span}")
        summary[g] = {"span": span, "first": secs[0], "cpu": total, "threads": {th: e for th, e in top}, "series": series[g]}
    with open(out, "w") as f:
        json.dump(summary, f)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
