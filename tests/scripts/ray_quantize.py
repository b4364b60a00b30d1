"""Runs ``python -m zor ARGS --ray`` with a Ray instance started here first
(2 CPUs: 2 worker processes of one thread, and a small object store), which
the command line's executor then uses, and stops the instance at the end.

  ray_quantize.py ARGS...
"""

import sys

from zor.cli import main
from zor.executor import RayExecutor

with RayExecutor(num_cpus=2, object_store_memory=100 << 20, include_dashboard=False):
    main([*sys.argv[1:], "--ray"])
