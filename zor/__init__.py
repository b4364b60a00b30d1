"""CPU kernels for trellis-coded quantized LLM layers (module ``zor._C_cpu``)."""

# torch must be loaded first: the extension links against its libraries and
# uses its OpenMP runtime and exception translation.
import torch  # noqa: F401

from . import _C_cpu  # noqa: F401

# The instruction-set tiers in the kernel layer's order, lowest first: the one
# list the Python tests and benchmarks iterate (the C++ side has its own table
# of names and kernels, which the tier-name tests hold this list against).
TIERS = ("scalar", "avx2", "avx512", "avx512fp16")
