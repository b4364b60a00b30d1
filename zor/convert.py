"""Whole models to trellis-quantized ones: their float layers replaced, in
place, by the layers of :mod:`zor.nn`, quantized by :mod:`zor.quantize`."""

import zlib

import torch

from . import checks
from .layers import TrellisLinear
from .quantize import progress_bar, quantize_weight

def quantize_model(model, bits, *, bits2=None, filter=None, seed=0, progress=True):
    """Replaces, in place, the ``torch.nn.Linear`` layers of ``model`` that
    ``filter(name, module)`` accepts (all by default) with TrellisLinear
    layers quantized at ``bits`` per weight (and a residual stage of
    ``bits2``; see ``zor.quantize_trellis``). Each layer's signs come from
    ``seed`` and the layer's name, so a layer quantizes alike whatever else is
    chosen. Layers the kernels cannot take stay dense: the result maps their
    names to the reason. A weight that cannot be quantized (not finite, say)
    is refused before any layer is replaced. With ``progress``, tqdm bars
    count the layers and each layer's tiles."""
    chosen, dense = [], {}
    for name, module in model.named_modules():
        if not isinstance(module, torch.nn.Linear) or (filter is not None and not filter(name, module)):
            continue
        m, k = module.out_features, module.in_features
        if not checks.kernel_supported(m, k):
            dense[name] = f"its {m} x {k} weight does not fit the kernels (rows % 32 == 0, columns % 64 == 0)"
        elif module.bias is not None:
            dense[name] = "it has a bias, which TrellisLinear has not"
        else:
            chosen.append((name, module))
    # Refused before anything is replaced: no model is left half quantized.
    for _, module in chosen:
        checks.check_weight(module.weight, bits, bits2)
    layers = progress_bar(total=len(chosen), unit="layer", desc="layers") if progress else None
    tiles = progress_bar(unit="tile", leave=False) if progress else None
    try:
        for name, module in chosen:
            if tiles is not None:
                tiles.set_description(name)
            layer = TrellisLinear.from_packed(
                **quantize_weight(module.weight, bits, bits2, zlib.crc32(f"{seed}/{name}".encode()), tiles))
            owner, _, attribute = name.rpartition(".")
            setattr(model.get_submodule(owner), attribute, layer)
            if layers is not None:
                layers.update()
    finally:
        for bar in (tiles, layers):
            if bar is not None:
                bar.close()
    return dense
