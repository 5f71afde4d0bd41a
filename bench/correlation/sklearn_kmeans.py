# scikit-learn's k-means over the points the cluster benchmark wrote, from
# the same initial centres as the service's runs, the same iteration cap and
# the same stopping rule (tol=0: stop when no assignment changes), Lloyd's
# algorithm on one thread (threadpoolctl), as the service runs one.
#   python sklearn_kmeans.py <points.txt> <centres.txt> <k> <max_iter>
# centres.txt holds k rows per run. Prints the median fit seconds, then one
# "run <r> <inertia> <iterations>" line per run.
import statistics
import sys
import time

import numpy as np
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_limits

points = np.loadtxt(sys.argv[1])
centres = np.loadtxt(sys.argv[2])
k, max_iter = int(sys.argv[3]), int(sys.argv[4])
runs = len(centres) // k
times = []
lines = []
with threadpool_limits(limits=1):
    for r in range(runs):
        km = KMeans(n_clusters=k, init=centres[r * k:(r + 1) * k], n_init=1,
                    max_iter=max_iter, tol=0, algorithm="lloyd")
        t = time.perf_counter()
        km.fit(points)
        times.append(time.perf_counter() - t)
        lines.append("run %d %r %d" % (r, float(km.inertia_), km.n_iter_))
print("seconds", statistics.median(times))
print("\n".join(lines))
