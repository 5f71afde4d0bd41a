# The anchor of search_bench: the same best-similarity sums with rapidfuzz,
# over exactly the pairs the search compares (each uid's texts against the
# texts of the uids after it), one thread.
# argv: texts file (one text per line, 5 per uid, uids in order), output
# file, rounds. Writes one score per scored uid (all but the last) and
# prints the best seconds of the rounds.
import sys
import time

import numpy as np
from rapidfuzz import process
from rapidfuzz.distance import Levenshtein

texts_path, out_path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(texts_path, encoding="utf-8") as f:
    texts = f.read().split("\n")[:-1]
per = 5
uids = len(texts) // per


def scores():
    out = []
    for i in range(uids - 1):
        m = process.cdist(texts[i * per:(i + 1) * per], texts[(i + 1) * per:],
                          scorer=Levenshtein.normalized_similarity, dtype=np.float64,
                          workers=1)
        best = m.reshape(per, uids - i - 1, per).max(axis=2)
        out.append(best.sum() / best.size)
    return out


seconds = float("inf")
for _ in range(rounds):
    t0 = time.perf_counter()
    result = scores()
    seconds = min(seconds, time.perf_counter() - t0)
with open(out_path, "w") as f:
    for s in result:
        f.write(repr(float(s)) + "\n")
print(seconds)
