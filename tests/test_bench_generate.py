"""The end-to-end generation benchmark runs: its quick mode (a small model)
goes through every model it compares, the profiler's share and the table,
the profile of a decode step and assisted generation, so that the script
cannot rot between the runs that take its figures."""

import os
import re
import subprocess
import sys

from helpers import HERE, child_env
from zor import TIERS

SCRIPT = os.path.join(os.path.dirname(HERE), "bench", "bench_generate.py")


def test_quick_run_reports_every_model():
    proc = subprocess.run([sys.executable, SCRIPT, "--quick", "--rounds", "1", "--threads", "1", "--bits", "2", "3",
                           "--profile", "--assisted", "3"],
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
    assert re.search(r"^trellis R=2: a decode step's operators", proc.stdout, re.M), proc.stdout
    assert re.search(r"^  zor::fused_linear_trellis_3inst +[\d.]+ ms", proc.stdout, re.M), proc.stdout
    costs = re.search(r"^trellis R=2 +([\d.]+) +([\d.]+) +([\d.]+) +([\d.]+)$", proc.stdout, re.M)
    assert costs, proc.stdout  # one forward over 1 to 4 new tokens
    for name in ("fp32", "trellis R=2"):
        # The echo models repeat their prompt: prompt lookup takes fewer forwards than tokens.
        m = re.search(rf"^{re.escape(name)} +plain +[\d.]+ tokens/s \((\d+) forwards\), lookup +[\d.]+ tokens/s "
                      r"\((\d+) forwards\)", proc.stdout, re.M)
        assert m and int(m.group(2)) < int(m.group(1)), proc.stdout
