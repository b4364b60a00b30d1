"""Everything but the vector tiers' own units is built for baseline x86-64:
on an emulated processor without AVX the module must load, choose the scalar
tier and compute, and the kernel tests must pass with the vector tiers
unavailable. Needs qemu-user (Debian package qemu-user)."""

import os
import shutil
import subprocess

import pytest

from helpers import HERE, UNAVAILABLE_TIER, run_script
from zor import TIERS

QEMU = shutil.which("qemu-x86_64")
pytestmark = pytest.mark.skipif(QEMU is None, reason="qemu-x86_64 (Debian qemu-user) is not installed")
NO_AVX = [QEMU, "-cpu", "Nehalem"] if QEMU else []
# numpy's bundled OpenBLAS picks its kernels from the host's processor, not
# the emulated one, and then executes AVX on the emulated Nehalem: name the
# core it must use.
NO_AVX_ENV = {"OPENBLAS_CORETYPE": "Nehalem"}
KERNEL_TESTS = os.path.join(HERE, "..", "build", "release", "kernel_tests")


def test_module_runs_the_scalar_tier_without_avx():
    proc = run_script("control.py", "active", "set:auto", "active", "available", "product",
                      env={"ZOR_CPU_ISA": "avx2", **NO_AVX_ENV}, prefix=NO_AVX, timeout=900)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == [UNAVAILABLE_TIER.format("avx2"), "set auto", "scalar", "['scalar']",
                                        "product ok"]


@pytest.mark.skipif(not os.path.exists(KERNEL_TESTS), reason="kernel tests not built (make kernel-tests)")
def test_kernel_tests_pass_without_avx():
    # Emulated: the reduced table (every tier, formulation, bit width and edge
    # geometry); the full one runs natively in the kernel tests.
    proc = subprocess.run(NO_AVX + [KERNEL_TESTS, "--reduced"], capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "tier scalar/table: contract checked" in proc.stdout  # the scalar tier's one decode, the table
    assert proc.stdout.count("this processor lacks it") == len(TIERS) - 1
