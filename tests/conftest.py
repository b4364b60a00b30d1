import os
import subprocess
import sys

import numpy as np
import pytest
import torch

from zor import TIERS, _C_cpu

VECTOR_TIERS = TIERS[1:]


def tier_params(tiers=TIERS):
    """One pytest param per tier; tiers this processor cannot run are skipped
    with the reason shown, never reported as passed."""
    return [
        pytest.param(
            t,
            id=t,
            marks=pytest.mark.skipif(
                not _C_cpu.zor_cpu_isa_available(t),
                reason=f"tier {t} is not available on this processor",
            ),
        )
        for t in tiers
    ]


@pytest.fixture
def C():
    return _C_cpu


@pytest.fixture
def isa(request):
    """Makes the parametrised tier active for one test, then goes back to the
    automatic choice and the default decode variant."""
    _C_cpu.zor_cpu_set_isa(request.param)
    try:
        yield request.param
    finally:
        _C_cpu.zor_cpu_set_isa("auto")
        _C_cpu.zor_cpu_set_decode_variant("auto")


@pytest.fixture
def rng(request):
    # Seeded per test so that failures reproduce.
    return np.random.default_rng(abs(hash(request.node.name)) % (2**32))


def run_python(code, **env_vars):
    """Runs code in a fresh interpreter (environment variables are read once
    per process) and returns the completed process. None unsets a variable."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZOR_")}
    for name, value in env_vars.items():
        if value is not None:
            env[name] = value
    prelude = "from zor import _C_cpu as C\nimport torch\n"
    # Run from tests/ so the source tree's zor/ cannot shadow the installed package.
    return subprocess.run(
        [sys.executable, "-c", prelude + code],
        env=env,
        cwd=os.path.dirname(os.path.abspath(__file__)),
        capture_output=True,
        text=True,
        timeout=300,
    )


def as_tensor(a):
    return torch.from_numpy(np.ascontiguousarray(a))


def bits(t):
    """Bit patterns of an fp32 or fp16 tensor, for exact comparisons."""
    a = t.detach().numpy()
    return a.view(np.uint32 if a.dtype == np.float32 else np.uint16)
