#!/usr/bin/env python3
"""Writes golden/scipy_reference.json: seeded tie-free series and their
Pearson r, Spearman rho and two-sided p, and Kendall tau, as SciPy computes
them. Run once with numpy and scipy installed; the test reads the file."""
import json
import pathlib

import numpy as np
from scipy import stats

rng = np.random.default_rng(20261214)
cases = []
for n, slope in [(8, 0.9), (30, 0.4), (100, -0.2), (500, 0.05), (1000, 0.6)]:
    x = rng.normal(size=n)
    y = slope * x + rng.normal(size=n)
    assert len(set(x)) == n and len(set(y)) == n
    rho, p = stats.spearmanr(x, y)
    cases.append({
        "x": [float(v) for v in x],
        "y": [float(v) for v in y],
        "pearson": float(stats.pearsonr(x, y)[0]),
        "spearman_rho": float(rho),
        "spearman_p": float(p),
        "kendall": float(stats.kendalltau(x, y)[0]),
    })
out = pathlib.Path(__file__).with_name("golden") / "scipy_reference.json"
out.write_text(json.dumps(cases) + "\n")
