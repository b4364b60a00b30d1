"""Loads each checkpoint directory given with ``from_pretrained``, WARMUP
times in turn to warm what first loads warm, then LOADS times in a row
each (the model dropped and garbage collected after every load) under
tracemalloc, and prints a JSON object: per directory, the least-squares
slope of the traced bytes over its loads (bytes kept per load).

  load_growth.py WARMUP LOADS DIR...
"""

import gc
import json
import sys
import tracemalloc

import transformers

import zor  # noqa: F401  (registers the quantization method with transformers)

transformers.utils.logging.set_verbosity_error()
transformers.utils.logging.disable_progress_bar()
warmup, loads, directories = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]


def load(directory):
    model = transformers.AutoModelForCausalLM.from_pretrained(directory)
    del model
    gc.collect()


def slope(values):
    n = len(values)
    mean_x, mean_y = (n - 1) / 2, sum(values) / n
    return sum((x - mean_x) * (y - mean_y) for x, y in enumerate(values)) / sum((x - mean_x) ** 2 for x in range(n))


for _ in range(warmup):
    for directory in directories:
        load(directory)
growth = {}
for directory in directories:
    tracemalloc.start()
    readings = []
    for _ in range(loads):
        load(directory)
        readings.append(tracemalloc.get_traced_memory()[0])
    tracemalloc.stop()
    growth[directory] = slope(readings)
print(json.dumps(growth))
