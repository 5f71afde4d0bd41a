#!/usr/bin/env python3
"""The anchor of corr_bench, written as a numpy/SciPy user would write it.

Reads S x n float64 values (row-major) from argv[1]. For every pair i < j it
writes seven float64 values to argv[2]: Pearson r, Spearman rho and p,
Kendall tau, the two-sample Kolmogorov-Smirnov p-value from the asymptotic
series below, and SciPy's own KS p-values ("exact" and "asymp"; these two only
for the first `argv[5]` pairs, NaN after them, and outside the timing).
Prints the best-of-`argv[6]` seconds per statistic as JSON.

- Pearson and Spearman: all pairs at once (numpy.corrcoef on the series,
  scipy.stats.spearmanr on the matrix: ranks once, one correlation matrix,
  the p-values of the whole matrix in one call).
- Kendall: scipy.stats.kendalltau per pair (no vectorised form).
- KS: the statistic D of every pair i < j from one stable argsort of each
  row of pairs (the step function of the merged sample), then the
  Kolmogorov tail Q(z) at z = sqrt(n1 n2/(n1+n2)) D, all vectorised:
    Q(0) = 1
    0 < z < 1.18: 1 - sqrt(2 pi)/z (y + y^9 + y^25 + y^49), y = exp(-pi^2/(8 z^2))
    z >= 1.18:    2 (x - x^4 + x^9), x = exp(-2 z^2)
  The series is the one the service computes; SciPy's ks_2samp uses another
  distribution, so its values are printed as distances, not as the check.
  The data are continuous, so the two samples of a pair never share a value.
"""
import json
import sys
import time

import numpy as np
from scipy import stats

path, out, s, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
scipy_pairs, rounds = int(sys.argv[5]), int(sys.argv[6])
series = np.fromfile(path, dtype="<f8").reshape(s, n)
iu = np.triu_indices(s, k=1)
pairs = len(iu[0])


def pearson():
    return np.corrcoef(series)[iu]


def spearman():
    rho, p = stats.spearmanr(series, axis=1)
    return rho[iu], p[iu]


def kendall():
    return np.array([stats.kendalltau(series[i], series[j])[0] for i, j in zip(*iu)])


def kolmogorov_q(z):
    q = np.ones_like(z)
    low = (z > 0) & (z < 1.18)
    zl = z[low]
    y = np.exp(-np.pi**2 / (8 * zl * zl))
    q[low] = 1 - np.sqrt(2 * np.pi) / zl * (y + y**9 + y**25 + y**49)
    high = z >= 1.18
    x = np.exp(-2 * z[high] ** 2)
    q[high] = 2 * (x - x**4 + x**9)
    return np.clip(q, 0, 1)


def ks():
    d = np.empty(pairs)
    step = np.concatenate([np.full(n, 1.0 / n), np.full(n, -1.0 / n)])
    k = 0
    for i in range(s - 1):
        others = series[i + 1:]
        merged = np.concatenate([np.broadcast_to(series[i], others.shape), others], axis=1)
        order = np.argsort(merged, axis=1, kind="stable")
        d[k:k + len(others)] = np.abs(np.cumsum(step[order], axis=1)).max(axis=1)
        k += len(others)
    return kolmogorov_q(np.sqrt(n * n / (2.0 * n)) * d)


seconds = {}
results = {}
for name, fn in (("pearson", pearson), ("spearman", spearman), ("kendall", kendall), ("ks", ks)):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        results[name] = fn()
        best = min(best, time.perf_counter() - t)
    seconds[name] = best

values = np.full((pairs, 7), np.nan)
values[:, 0] = results["pearson"]
values[:, 1], values[:, 2] = results["spearman"]
values[:, 3] = results["kendall"]
values[:, 4] = results["ks"]
for k, (i, j) in enumerate(zip(*iu)):
    if k >= scipy_pairs:
        break
    values[k, 5] = stats.ks_2samp(series[i], series[j], method="exact").pvalue
    values[k, 6] = stats.ks_2samp(series[i], series[j], method="asymp").pvalue
values.astype("<f8").tofile(out)
print(json.dumps(seconds))
