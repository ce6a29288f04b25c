#!/usr/bin/env python3
"""The side-by-side harness's report, from the raw figures of one run.

The sides print one line per question (see Samples.h):
  <question>\t<median ns>\t<min ns>\t<max ns>\t<goal ns or ->\t<met|MISSED|->\t<note>
into <work>/ours-<N>.tsv and <work>/glib-<N>.tsv, one pair per world size.

  report.py tables <work> <peer> <N>...   prints the Markdown tables (what run.sh shows)
  report.py csv <work> <N>...             writes <work>/figures.csv, every figure of the run
  report.py plots <csv> <folder> <peer>   draws one log-log SVG per question into the folder
  report.py doc <work> <peer> <docs folder> <N>...
                                          writes docs/PERFORMANCE.md and its plots from the run

Only the standard library: the plots are written as SVG text.
"""
import csv
import math
import os
import sys

LABELS = {
    "seed": "seed N applications from scratch",
    "name-type-1": "file name → type, 1 thread",
    "name-type-15": "file name → type, 15 threads (wall time per lookup)",
    "name-type-unit": "extension → type unit (internal, in an open context)",
    "is-a": "conformance of two types",
    "is-a-unit": "conformance of two type units (internal, in an open context)",
    "default-handler": "type → default handler",
    "all-handlers": "type → all handlers",
    "all-handlers-first": "type → all handlers, first call in a fresh process",
    "tool-query": "qbtool query of a document (whole process)",
    "empty-program": "an empty program that links the library",
    "first-query": "first query in a fresh process (whole process, over an empty one)",
    "first-query-inside": "first query in a fresh process (inside it)",
    "round-trip": "a request through the daemon (round trip)",
    "round-trip-loaded": "a request through the daemon, every core kept busy besides",
    "round-trip-one-cpu": "a request through the daemon, both processes on one CPU",
    "round-trip-cpu": "CPU time per round trip (both processes)",
    "register-one": "register one more application",
    "set-default": "set a default, durable",
    "default-seen": "another process sees the new default",
    "open": "open a document in its application",
    "open-running": "open a document in its running application",
    "open-xdg": "open a document in its application (xdg-open)",
}


def fmt(ns):
    if ns in ("-", "", None):
        return "—"
    ns = float(ns)
    if ns < 1000:
        return "%d ns" % round(ns)
    if ns < 1e6:
        return "%.2f µs" % (ns / 1e3)
    if ns < 1e9:
        return "%.2f ms" % (ns / 1e6)
    return "%.2f s" % (ns / 1e9)


def fmt_tick(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return "%g %s" % (ns / scale, unit)
    return "%g ns" % ns


def read_side(path):
    """Rows of one side's file, in order: dicts of question, median, low, high, goal, verdict, note."""
    rows = []
    if not os.path.exists(path):
        return rows
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 6:
                continue
            parts += [""] * (7 - len(parts))
            q, m, lo, hi, goal, verdict, note = parts[:7]
            rows.append(dict(question=q, median=m, low=lo, high=hi, goal=goal, verdict=verdict, note=note))
    return rows


def world_title(work, n):
    path = os.path.join(work, "gen-%s.txt" % n)
    text = open(path, encoding="utf-8").read().strip() if os.path.exists(path) else ""
    about = text.split(";", 1)[1].strip() if ";" in text else text
    return "%s applications: %s" % (n, about) if about else "%s applications" % n


def cell(row):
    if not row or row["median"] == "-":
        return "—"
    return "%s (%s–%s)" % (fmt(row["median"]), fmt(row["low"]), fmt(row["high"]))


def table(work, peer, n):
    ours = read_side(os.path.join(work, "ours-%s.tsv" % n))
    glib = {r["question"]: r for r in read_side(os.path.join(work, "glib-%s.tsv" % n))}
    mine = {r["question"]: r for r in ours}
    order = [r["question"] for r in ours] + [q for q in glib if q not in mine]
    out = ["| question | Quaybell median (min–max) | our goal | peer median (min–max) | ratio peer/ours | notes |",
           "|---|---|---|---|---|---|"]
    for q in order:
        o, p = mine.get(q), glib.get(q)
        if o and o["goal"] not in ("-", ""):
            goal = "≤ %s %s" % (fmt(o["goal"]), "**MISSED**" if o["verdict"] == "MISSED" else "met")
        else:
            goal = "—"
        if p:
            peer_cell = cell(p)
        else:
            peer_cell = "absent" if peer.startswith("absent") else "—"
        ratio = "—"
        if o and p and o["median"] != "-" and p["median"] != "-" and float(o["median"]) > 0:
            ratio = "%.1f×" % (float(p["median"]) / float(o["median"]))
        notes = o["note"] if o else ""
        if p and p["note"]:
            notes = (notes + "; " if notes else "") + "peer: " + p["note"]
        out.append("| %s | %s | %s | %s | %s | %s |" % (LABELS.get(q, q), cell(o), goal, peer_cell, ratio, notes))
    return "\n".join(out)


def tables(work, peer, sizes):
    parts = []
    for n in sizes:
        parts.append("### %s\n\n%s\n" % (world_title(work, n), table(work, peer, n)))
    return "\n".join(parts)


def write_csv(work, sizes):
    path = os.path.join(work, "figures.csv")
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["side", "applications", "question", "median_ns", "min_ns", "max_ns", "goal_ns", "verdict", "note"])
        for n in sizes:
            for side in ("ours", "glib"):
                for r in read_side(os.path.join(work, "%s-%s.tsv" % (side, n))):
                    w.writerow([side, n, r["question"], r["median"], r["low"], r["high"], r["goal"], r["verdict"],
                                r["note"]])
    return path


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def number(v):
    try:
        x = float(v)
    except (TypeError, ValueError):
        return None
    return x if x > 0 else None


def plot(question, rows, peer, path):
    """One log-log plot: latency against N, ours and the peer's (medians, with min–max bars), our goal as a dashed line."""
    series = {"ours": [], "glib": [], "goal": []}
    for r in rows:
        if r["question"] != question:
            continue
        n = number(r["applications"])
        if n is None:
            continue
        m = number(r["median_ns"])
        if m is not None:
            series[r["side"]].append((n, m, number(r["min_ns"]) or m, number(r["max_ns"]) or m))
        if r["side"] == "ours" and number(r["goal_ns"]) is not None:
            series["goal"].append((n, number(r["goal_ns"]), None, None))
    points = [p for s in series.values() for p in s]
    if not points:
        return False
    xs = [p[0] for p in points]
    ys = [p[1] for p in points] + [p[2] for p in points if p[2]] + [p[3] for p in points if p[3]]
    x0, x1 = math.floor(math.log10(min(xs))), math.ceil(math.log10(max(xs)))
    y0, y1 = math.floor(math.log10(min(ys))), math.ceil(math.log10(max(ys)))
    if x1 == x0:
        x1 += 1
    if y1 == y0:
        y1 += 1
    width, height, left, right, top, bottom = 560, 340, 70, 150, 30, 45
    pw, ph = width - left - right, height - top - bottom

    def px(x):
        return left + (math.log10(x) - x0) / (x1 - x0) * pw

    def py(y):
        return top + ph - (math.log10(y) - y0) / (y1 - y0) * ph

    svg = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="11">'
           % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="18" font-size="13">%s</text>' % (left, escape(LABELS.get(question, question)))]
    for e in range(x0, x1 + 1):
        x = px(10 ** e)
        svg.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, top, x, top + ph))
        svg.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (x, top + ph + 15, "{:,}".format(10 ** e)))
    for e in range(y0, y1 + 1):
        y = py(10 ** e)
        svg.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (left, y, left + pw, y))
        svg.append('<text x="%d" y="%.1f" text-anchor="end">%s</text>' % (left - 5, y + 4, fmt_tick(10 ** e)))
    svg.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#444"/>' % (left, top, pw, ph))
    svg.append('<text x="%d" y="%d" text-anchor="middle">applications (N)</text>' % (left + pw / 2, height - 8))
    styles = [("ours", "Quaybell", "#1f5fbf", ""), ("glib", peer, "#c0392b", ""),
              ("goal", "our goal", "#2e8b57", ' stroke-dasharray="6,4"')]
    legend_y = top + 10
    for key, name, colour, dash in styles:
        pts = sorted(series[key])
        if not pts:
            continue
        line = " ".join("%.1f,%.1f" % (px(p[0]), py(p[1])) for p in pts)
        svg.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="2"%s/>' % (line, colour, dash))
        for p in pts:
            if p[2] and p[3]:
                svg.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s"/>'
                           % (px(p[0]), py(p[2]), px(p[0]), py(p[3]), colour))
            svg.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (px(p[0]), py(p[1]), colour))
        svg.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="2"%s/>'
                   % (left + pw + 10, legend_y, left + pw + 30, legend_y, colour, dash))
        svg.append('<text x="%d" y="%d">%s</text>' % (left + pw + 35, legend_y + 4, escape(name)))
        legend_y += 18
    svg.append("</svg>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(svg) + "\n")
    return True


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def plots(csv_path, folder, peer):
    rows = read_csv(csv_path)
    os.makedirs(folder, exist_ok=True)
    drawn = []
    questions = []
    for r in rows:
        if r["question"] not in questions:
            questions.append(r["question"])
    for q in questions:
        name = "perf-%s.svg" % q
        if plot(q, rows, peer, os.path.join(folder, name)):
            drawn.append((q, name))
    return drawn


def misses(work, sizes):
    """Every goal missed in this run, with its figure: nothing else goes into the doc's Misses."""
    found = []
    for n in sizes:
        for r in read_side(os.path.join(work, "ours-%s.tsv" % n)):
            if r["verdict"] == "MISSED":
                found.append("- **%s, %s applications**: %s against a goal of %s (min–max %s–%s). %s"
                             % (LABELS.get(r["question"], r["question"]), n, fmt(r["median"]), fmt(r["goal"]),
                                fmt(r["low"]), fmt(r["high"]), r["note"]))
            elif r["median"] == "-":
                found.append("- **%s, %s applications**: %s" % (LABELS.get(r["question"], r["question"]), n, r["note"]))
    return found


def read(work, name):
    path = os.path.join(work, name)
    return open(path, encoding="utf-8").read().strip() if os.path.exists(path) else ""


def doc(work, peer, docs, sizes):
    drawn = plots(write_csv(work, sizes), docs, peer)
    machine = read(work, "machine.txt")
    load = read(work, "load.txt")
    soak = read(work, "soak.txt")
    out = ["# Performance: Quaybell beside the Linux desktop's registries", "",
           "This page is written by `bench/peers/run.sh` from the raw figures of one run of the side-by-side",
           "harness (bench/peers/); nothing in it is copied by hand. Every figure is a median with its min–max",
           "over the samples of that run; the ratio is the peer's median over ours (above 1: we are faster). A",
           "row whose goal we missed says **MISSED**, and \"Misses\" below lists exactly those of this run.", "",
           "## How to run it again", "", "```sh",
           "cmake --preset default && cmake --build --preset default -j 6",
           "sudo bench/peers/setup.sh      # the peers' Debian packages, once per machine, before configuring",
           "bench/peers/run.sh             # the three worlds: 200, 2,000 and 10,000 applications; writes this page",
           "bench/peers/run.sh --soak      # the same, and the soak (64 clients, qbd killed twice) on the largest world",
           "```", "",
           "Each world is made by `qb_world_gen` in a disk-backed folder (`/var/tmp`, or `QB_BENCH_DIR`); Quaybell's",
           "side (`qb_peers_quaybell`: the real qbd, seeded from the world's bundles) and the peer's side",
           "(`qb_peers_glib`: the world's desktop files, MIME package and mimeapps.list) run one after the other and",
           "check their answers against the world's model. Started as root, the harness runs both as user 65534,",
           "since a root daemon keeps no preferences file. The peer has no daemon, so its round-trip rows are one",
           "byte over a socket pair between two processes: the floor of any request between two processes. The",
           "loaded round trip runs beside two spinning threads per core; the one-CPU round trip pins both processes",
           "to one CPU. The CSV of every figure is `docs/perf-figures.csv`.", "",
           "## The machine, the versions and the load", ""]
    out += [machine, "", "Load (`uptime`) while the figures were taken:", "", "```", load, "```", ""]
    out += ["## The tables", "", tables(work, peer, sizes)]
    if drawn:
        out += ["## Plots", "",
                "One log-log plot per question: the median against N, ours and the peer's, with min–max bars, and",
                "our goal as a dashed line.", ""]
        for q, name in drawn:
            out.append("![%s](%s)" % (LABELS.get(q, q), name))
        out.append("")
    out += ["## Under load and faults: the soak", ""]
    out.append(soak if soak else "Not run in this run (`bench/peers/run.sh --soak` runs it).")
    out += ["", "## Misses", ""]
    found = misses(work, sizes)
    out += found if found else ["None: every goal of this run was met."]
    out.append("")
    with open(os.path.join(docs, "PERFORMANCE.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    csv_src = os.path.join(work, "figures.csv")
    with open(csv_src, encoding="utf-8") as f, open(os.path.join(docs, "perf-figures.csv"), "w", encoding="utf-8") as g:
        g.write(f.read())


def main(argv):
    if len(argv) >= 4 and argv[1] == "tables":
        print(tables(argv[2], argv[3], argv[4:]))
    elif len(argv) >= 3 and argv[1] == "csv":
        print(write_csv(argv[2], argv[3:]))
    elif len(argv) == 5 and argv[1] == "plots":
        for q, name in plots(argv[2], argv[3], argv[4]):
            print(name)
    elif len(argv) >= 5 and argv[1] == "doc":
        doc(argv[2], argv[3], argv[4], argv[5:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
