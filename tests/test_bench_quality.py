"""The quality benchmark runs: its quick mode trains a tiny model on the
text that ships with Python, quantizes it plainly, calibrated, for a
budget of bits per weight and with HQQ, and writes the table (bits per
weight, perplexity, KL divergence and top-1 agreement per setting, the
targets' ratios, an output error per layer) and the plot."""

import csv
import math
import os
import subprocess
import sys

from helpers import HERE, child_env

SCRIPT = os.path.join(os.path.dirname(HERE), "bench", "bench_quality.py")


def test_the_quick_quality_benchmark_writes_its_table_and_plot(tmp_path):
    # Two threads: on all of a busy machine's cores the training and the
    # searches spend their time waiting on each other (4 minutes against 1
    # on 15 cores here).
    proc = subprocess.run([sys.executable, SCRIPT, "--quick", "--threads", "2", "--cache", str(tmp_path / "model"),
                           "--out", str(tmp_path / "out")], env=child_env(), cwd=tmp_path, capture_output=True,
                          text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr
    with open(tmp_path / "out" / "bench_quality.csv") as f:
        rows = {row["setting"]: row for row in csv.DictReader(f)}
    assert set(rows) == {"plain R=2", "calibrated R=2", "calibrated bpw<=2.5", "HQQ R=2 g64"}
    assert all(1 < float(row["perplexity"]) < 1e4 and math.isfinite(float(row["gap"])) for row in rows.values())
    assert all(0 <= float(row["kl_mean"]) <= float(row["kl_p99"]) and 0 < float(row["top1"]) <= 1
               for row in rows.values())
    assert 2 < float(rows["plain R=2"]["bpw"]) < float(rows["calibrated bpw<=2.5"]["bpw"]) <= 2.5
    assert float(rows["HQQ R=2 g64"]["bpw"]) == 2.5  # 2 bits and an fp16 scale and zero per 64 weights
    table = (tmp_path / "out" / "bench_quality.md").read_text()
    assert "Gap of calibrated R=2 / gap of HQQ R=2 g64: " in table
    assert table.count("| model.layers.") == 14  # 2 blocks of 7 projections
    assert "Median over the layers of plain / calibrated output error:" in table
    assert (tmp_path / "out" / "bench_quality.png").stat().st_size > 0
    assert (tmp_path / "model" / "tokenizer.json").exists()
