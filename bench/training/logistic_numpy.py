"""The logistic labelling, balancing and shuffle written with numpy, for the
benchmark beside formatforlogistic: JSON text in, JSON text out.

usage: logistic_numpy.py DATASET_FILE PROCESS_LOGIC TOPICID REPEATS
Prints the median milliseconds of REPEATS runs."""
import json
import sys
import time

import numpy as np


def bounds_map(logic, topicid):
    out = {}
    for part in logic.strip().split(":"):
        pieces = part.split("=")
        if len(pieces) != 2:
            continue
        name, value = pieces[0].lower(), pieces[1].lower()
        sides = value.split(",")
        if len(sides) != 2 or name == "classification_name":
            out[name] = value
            continue
        stem = name if topicid == -999 else "topicid%d_%s" % (topicid, name)
        low, high = sides
        if low == "-n" and high == "n":
            continue
        out[stem + "_low"] = "-99999" if low == "-n" else low
        out[stem + "_high"] = "99999" if high == "n" else high
    return out


def run(text, logic, topicid):
    bounds = bounds_map(logic, topicid)
    doc = json.loads(text)
    entries = doc["RowsAlignedData"][0]["TrainingData"]
    cols, inside = [], []
    for e in entries[1:]:
        v = np.asarray(e["Values"], dtype=float)
        cols.append(v)
        key = e["Independentvariable"].lower()
        lo, hi = bounds.get(key + "_low"), bounds.get(key + "_high")
        if lo and hi:
            ok = np.ones(len(v), dtype=bool)
            if lo != "-99999":
                ok &= v >= float(lo)
            if hi != "99999":
                ok &= v <= float(hi)
            inside.append((ok, float(lo), float(hi)))
    labels = np.all([i[0] for i in inside], axis=0).astype(int)
    ones = int(labels.sum())
    zeros = len(labels) - ones
    if ones != zeros:
        add1, add0 = (150, ones + 150) if ones > zeros else (zeros + 150, 150)
        grown = []
        for v, (ok, lo, hi) in zip(cols, inside):
            r1, r0 = np.random.random(add1), np.random.random(add0)
            grown.append(np.concatenate([v, lo + r1 * (hi - lo), 0.5 * lo + r0 * 0.3 * lo]))
        cols = grown
        labels = np.concatenate([labels, np.ones(add1, int), np.zeros(add0, int)])
        order = np.random.permutation(len(labels))
        labels = labels[order]
        cols = [c[order] for c in cols]
    entries[0]["Values"] = labels.tolist()
    entries[0]["rows"] = len(labels)
    for e, c in zip(entries[1:], cols):
        e["Values"] = c.tolist()
        e["rows"] = len(c)
    return json.dumps(doc, separators=(",", ":"))


def main():
    text = open(sys.argv[1]).read()
    logic, topicid, repeats = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run(text, logic, topicid)
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    print("%.3f" % times[len(times) // 2])


if __name__ == "__main__":
    main()
