"""The serving benchmark runs: its quick mode (a small model, a trellis
and a dense server, two requests in flight) goes through writing the
models, starting and stopping vLLM's server, the streamed requests and the
table, so that the script cannot rot between the runs that take its
figures."""

import os
import re
import subprocess
import sys

import pytest

from helpers import HERE, child_env, one_vllm_at_a_time

pytest.importorskip("vllm", reason="vLLM's CPU build (zor[vllm]) is not installed")

SCRIPT = os.path.join(os.path.dirname(HERE), "bench", "bench_serve.py")


def test_quick_run_reports_both_servers(tmp_path):
    with one_vllm_at_a_time():
        proc = subprocess.run([sys.executable, SCRIPT, "--quick", "--cores", "0-1", "--cache", str(tmp_path)],
                              env=child_env({"OMP_NUM_THREADS": "2"}), cwd=HERE, capture_output=True, text=True,
                              timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert re.search(r"zor tier (scalar|avx2|avx512|avx512fp16);", proc.stdout), proc.stdout
    rows = {m.group(1): m for m in re.finditer(
        r"^(zor R=2|dense bf16) +2 +([\d.]+) +([\d.]+) +([\d.]+) +([\d.]+)x$", proc.stdout, re.M)}
    assert sorted(rows) == ["dense bf16", "zor R=2"], proc.stdout
    assert float(rows["dense bf16"].group(5)) == 1.0
    assert all(float(row.group(2)) > 0 for row in rows.values()), proc.stdout
