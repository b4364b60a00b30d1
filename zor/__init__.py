"""CPU kernels for trellis-coded quantized LLM layers (module ``zor._C_cpu``)."""

# torch must be loaded first: the extension links against its libraries and
# uses its OpenMP runtime and exception translation.
import torch  # noqa: F401

from . import _C_cpu  # noqa: F401
