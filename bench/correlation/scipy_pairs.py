#!/usr/bin/env python3
"""SciPy's loop over the same pairs as corr_bench: reads S x n float64
values (row-major) from argv[1], writes Pearson r, Spearman rho and p and
Kendall tau of every pair i < j to argv[2] (float64, four per pair) and
prints the seconds per type as JSON."""
import json
import sys
import time

import numpy as np
from scipy import stats

path, out, s, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
series = np.fromfile(path, dtype="<f8").reshape(s, n)
pairs = [(i, j) for i in range(s) for j in range(i + 1, s)]
values = np.zeros((len(pairs), 4))
seconds = {}

t = time.perf_counter()
for k, (i, j) in enumerate(pairs):
    values[k, 0] = stats.pearsonr(series[i], series[j])[0]
seconds["pearson"] = time.perf_counter() - t
t = time.perf_counter()
for k, (i, j) in enumerate(pairs):
    rho, p = stats.spearmanr(series[i], series[j])
    values[k, 1], values[k, 2] = rho, p
seconds["spearman"] = time.perf_counter() - t
t = time.perf_counter()
for k, (i, j) in enumerate(pairs):
    values[k, 3] = stats.kendalltau(series[i], series[j])[0]
seconds["kendall"] = time.perf_counter() - t
t = time.perf_counter()
for (i, j) in pairs:
    stats.ks_2samp(series[i], series[j])
seconds["ks"] = time.perf_counter() - t

values.astype("<f8").tofile(out)
print(json.dumps(seconds))
