"""Everything but the vector tiers' own units is built for baseline x86-64:
on an emulated processor without AVX the module must load, choose the scalar
tier and compute, and the kernel tests must pass with the vector tiers
unavailable. Needs qemu-user (Debian package qemu-user)."""

import os
import shutil
import subprocess
import sys

import pytest

QEMU = shutil.which("qemu-x86_64")
pytestmark = pytest.mark.skipif(QEMU is None, reason="qemu-x86_64 (Debian qemu-user) is not installed")
NO_AVX = [QEMU, "-cpu", "Nehalem"] if QEMU else []
HERE = os.path.dirname(os.path.abspath(__file__))
KERNEL_TESTS = os.path.join(HERE, "..", "build", "kernels", "kernel_tests")

SCRIPT = """
import torch
import zor
from zor import _C_cpu as C
try:
    C.zor_cpu_active_isa()  # ZOR_CPU_ISA names a tier this processor lacks
except RuntimeError as e:
    print(e)
C.zor_cpu_set_isa("auto")
print(C.zor_cpu_active_isa(), [t for t in zor.TIERS if C.zor_cpu_isa_available(t)])
g = torch.Generator().manual_seed(0)
p = torch.randint(-32768, 32768, (32, 32), dtype=torch.int16, generator=g)  # 64 x 128 at 2 bits
x = torch.randn(3, 128, generator=g)
W = C.zor_decompress_trellis_3inst_cpu(p, 64, 128).double()
Y = C.zor_decode_matmul_trellis_3inst_cpu(x, p, 64, 128)
print(bool(((Y.double() - x.double() @ W.T).abs() < 1e-4).all()))
"""


def test_module_runs_the_scalar_tier_without_avx():
    env = {**os.environ, "ZOR_CPU_ISA": "avx2"}
    proc = subprocess.run(NO_AVX + [sys.executable, "-c", SCRIPT], cwd=HERE, env=env,
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == ["zor CPU isa tier unavailable: avx2", "scalar ['scalar']", "True"]


@pytest.mark.skipif(not os.path.exists(KERNEL_TESTS), reason="kernel tests not built (make kernel-tests)")
def test_kernel_tests_pass_without_avx():
    proc = subprocess.run(NO_AVX + [KERNEL_TESTS], capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "tier scalar: contract checked" in proc.stdout
    assert proc.stdout.count("this processor lacks it") == 3
