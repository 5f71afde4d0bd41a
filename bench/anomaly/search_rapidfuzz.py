# The anchor of search_bench: the same best-similarity sums with rapidfuzz.
# argv: texts file (one text per line, 5 per uid, uids in order), output file.
# Writes one score per scored uid (all but the last) and prints the seconds.
import sys
import time

import numpy as np
from rapidfuzz import process
from rapidfuzz.distance import Levenshtein

texts_path, out_path = sys.argv[1], sys.argv[2]
with open(texts_path, encoding="utf-8") as f:
    texts = f.read().split("\n")[:-1]
per = 5
uids = len(texts) // per
t0 = time.perf_counter()
m = process.cdist(texts, texts, scorer=Levenshtein.normalized_similarity, dtype=np.float64)
scores = []
for i in range(uids - 1):
    block = m[i * per:(i + 1) * per, (i + 1) * per:]
    best = block.reshape(per, uids - i - 1, per).max(axis=2)
    scores.append(best.sum() / best.size)
seconds = time.perf_counter() - t0
with open(out_path, "w") as f:
    for s in scores:
        f.write(repr(float(s)) + "\n")
print(seconds)
