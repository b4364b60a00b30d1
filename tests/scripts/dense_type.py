"""Runs the wide layer of helpers.wide_layer (seed of the first argument) on
its rows for every batch size of the further arguments, under the
environment's ZOR_TRELLIS_CPU_DENSE_DTYPE, and saves the results as
B<batch> in the .npz file named by the second argument; a batch that raises
prints "B <message>" instead."""

import sys

import numpy as np

from helpers import run_layer, wide_layer

seed, path, batches = int(sys.argv[1]), sys.argv[2], [int(b) for b in sys.argv[3:]]
layer, x = wide_layer(seed, max(batches))
results = {}
for B in batches:
    try:
        results[f"B{B}"] = run_layer(layer, x[:B]).numpy()
    except RuntimeError as e:
        print(B, e)
np.savez(path, **results)
