"""CPU kernels for trellis-coded quantized LLM layers (module ``zor._C_cpu``),
their operators (``torch.ops.zor``), layers for models (``zor.nn``), the
packer of trellis states and the quantizer that makes them from float
weights (``zor.quantize``, and ``zor.convert`` for whole models). Each
module holds its own argument checks and refusals (the operators' in
``zor.operators``)."""

import importlib
import warnings

# torch must be loaded first: the extension links against its libraries and
# uses its OpenMP runtime and exception translation.
import torch

from zor_autoregister import TRANSFORMERS_QUANTIZERS, after_import

# Loading the extension also registers the operators of torch.ops.zor.
from . import _C_cpu  # noqa: F401
from . import operators  # noqa: F401  (the operators' checks and fake implementations)
from . import nn  # noqa: F401
from .quantize import hadamard_blocks, quantize_trellis  # noqa: F401

# The instruction-set tiers of the kernel layer's table, lowest first, as the
# extension was built for this architecture: the one list the Python tests
# and benchmarks iterate.
TIERS = tuple(_C_cpu._tier_names())


def unpack_trellis(trellis_packed, m, k):
    """The 16-bit trellis state of every weight of a packed m x k matrix, as an
    int32 (m, k) tensor: ``lut[unpack_trellis(p, m, k)]`` is the decompressed
    matrix, with ``lut`` the 3INST table. R = 1 to 4 bits per weight."""
    return torch.ops.zor.unpack_trellis(trellis_packed, m, k)


def pack_trellis(states, R):
    """The packed tensor [(m/16)*(k/16), 16*R] whose weights have the given
    int32 (m, k) trellis states; the inverse of ``unpack_trellis``. The states
    of a 16 x 16 tile must be the windows of one circular bit stream (each
    state its predecessor in the tile's stream order shifted left by R bits
    with R new bits), or the call is refused naming the first weight that
    breaks the chain."""
    return torch.ops.zor.pack_trellis(states, R)


def search_trellis(target, R):
    """For fp32 (m, k) targets (m % 32 == 0, k % 64 == 0, finite), the int32
    (m, k) trellis states whose decoded values come closest to them in
    squared error, the states of every 16 x 16 tile the windows of one
    circular stream at R bits per weight (1 to 4): ``pack_trellis(states,
    R)`` packs them. Tiles are searched in parallel; the result does not
    depend on the thread count or the tier."""
    return torch.ops.zor.search_trellis(target, R)


# The quantization method "zor" is registered with transformers (zor.hf) when
# transformers loads its quantizers, which from_pretrained does, and not
# here: importing them takes a second and more, which a process that never
# loads a model should not pay. (An installed zor also arranges this in
# processes that never import it: zor_autoregister.)
def _register_with_transformers():
    try:
        importlib.import_module("zor.hf")
    except Exception as error:  # transformers must still load its own models
        warnings.warn(f"zor could not register its quantization method with transformers: {error!r}")


after_import(TRANSFORMERS_QUANTIZERS, _register_with_transformers)
