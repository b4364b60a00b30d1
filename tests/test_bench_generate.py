"""The end-to-end generation benchmark runs: its quick mode (a small model)
goes through every model it compares, the profiler's share and the table,
so that the script cannot rot between the runs that take its figures."""

import os
import re
import subprocess
import sys

from helpers import HERE, child_env
from zor import TIERS

SCRIPT = os.path.join(os.path.dirname(HERE), "bench", "bench_generate.py")


def test_quick_run_reports_every_model():
    proc = subprocess.run([sys.executable, SCRIPT, "--quick", "--rounds", "1", "--threads", "1", "--bits", "2", "3"],
                          env=child_env(), cwd=HERE, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert re.match(rf"tier ({'|'.join(TIERS)}), 1 threads;", proc.stdout), proc.stdout
    rows = {m.group(1): m for m in re.finditer(
        r"^(fp32|bf16|trellis R=\d) +([\d.]+) +([\d.]+) +([\d.]+)(?: +(\d+)% +(-?\d+)%)?$", proc.stdout, re.M)}
    assert sorted(rows) == ["bf16", "fp32", "trellis R=2", "trellis R=3"], proc.stdout
    assert float(rows["fp32"].group(3)) == 1.0
    for name in ("trellis R=2", "trellis R=3"):
        ops, rest = int(rows[name].group(5)), int(rows[name].group(6))
        # The operators' time under the profiler over a step timed without
        # it: on a tiny model it can come out above the whole step.
        assert ops > 0 and ops + rest == 100, proc.stdout
