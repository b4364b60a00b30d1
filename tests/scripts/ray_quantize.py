"""Quantizes a model directory as the command line does, its rows coded by
the tasks of a Ray instance started here with 2 CPUs (2 worker processes of
one thread) and a small object store, then stops the instance.

  ray_quantize.py SRC_DIR OUT_DIR BITS BITS2
"""

import sys

from zor.executor import RayExecutor
from zor.pretrained import quantize_pretrained

source, output, bits, bits2 = sys.argv[1:5]
with RayExecutor(num_cpus=2, object_store_memory=100 << 20, include_dashboard=False) as executor:
    quantize_pretrained(source, output, int(bits), bits2=int(bits2), progress=False, executor=executor)
