"""Timing helpers shared by the demo and the benchmarks: warm up, then take
the median of repeated calls (the machine is shared and noisy)."""

import statistics
import time

import numpy as np
import torch

from zor.operators import packed_shape


def median_seconds(fn, repeat=30, warmup=5):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def random_packed(m, k, R, seed=0):
    """Random words: every word pattern is a valid packed trellis tensor."""
    rng = np.random.default_rng(seed)
    words = rng.integers(-32768, 32768, size=packed_shape(m, k, R), dtype=np.int16)
    return torch.from_numpy(words)


def ms(seconds):
    return f"{seconds * 1e3:8.3f} ms"
