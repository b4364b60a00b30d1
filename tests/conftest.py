import zlib

import numpy as np
import pytest

from helpers import forced_tier
from zor import _C_cpu


@pytest.fixture
def C():
    return _C_cpu


@pytest.fixture
def isa(request):
    """Makes the parametrised tier active for one test."""
    with forced_tier(request.param):
        yield request.param


@pytest.fixture
def rng(request):
    # Seeded from a stable hash of the test's id (Python's hash() is salted
    # per process), so that a failure reproduces.
    return np.random.default_rng(zlib.crc32(request.node.nodeid.encode()))
