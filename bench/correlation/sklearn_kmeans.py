# scikit-learn's k-means over the points the cluster benchmark wrote: the
# median fit time of a few runs and the inertia of the last, one line each.
#   python sklearn_kmeans.py <points.txt> <k> <max_iter> <runs>
import statistics
import sys
import time

import numpy as np
from sklearn.cluster import KMeans

points = np.loadtxt(sys.argv[1])
k, max_iter, runs = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
times = []
inertia = 0.0
iters = 0
for seed in range(runs):
    km = KMeans(n_clusters=k, init="k-means++", n_init=1, max_iter=max_iter,
                algorithm="lloyd", random_state=seed)
    t = time.perf_counter()
    km.fit(points)
    times.append(time.perf_counter() - t)
    inertia = km.inertia_
    iters = km.n_iter_
print("seconds", statistics.median(times))
print("inertia", repr(inertia))
print("iterations", iters)
