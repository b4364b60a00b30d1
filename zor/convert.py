"""Whole models to trellis-quantized ones: their float layers replaced, in
place, by the layers of :mod:`zor.nn`, quantized by :mod:`zor.quantize`."""

import zlib

import torch

from . import checks
from .layers import TrellisLinear
from .quantize import check_quantizable, progress_bar, quantize_weight


def convertible(model, filter=None):
    """The ``torch.nn.Linear`` layers of model that ``filter(name, module)``
    accepts (all by default), split into those a TrellisLinear can replace,
    as a list of (name, module), and those that stay dense, as a dict of
    name to reason."""
    # Every place each Linear sits: (owner, attribute) pairs, with the
    # names that reach them (a shared owner gives one place several names).
    places, names = {}, {}
    for name, module in model.named_modules(remove_duplicate=False):
        if isinstance(module, torch.nn.Linear) and module is not model:
            owner, _, attribute = name.rpartition(".")
            places.setdefault(id(module), set()).add((id(model.get_submodule(owner)), attribute))
            names.setdefault(id(module), []).append(name)
    chosen, dense, seen = [], {}, set()
    for name, module in model.named_modules(remove_duplicate=False):
        if not isinstance(module, torch.nn.Linear) or (filter is not None and not filter(name, module)):
            continue
        m, k = module.out_features, module.in_features
        if module is model:
            dense[name] = ("it is the model itself, which cannot be replaced in place "
                           "(TrellisLinear.from_linear converts it)")
        elif type(module) is not torch.nn.Linear:
            # Its own forward may differ, and its owner may read its weight
            # (nn.MultiheadAttention reads out_proj.weight): TrellisLinear has
            # none.
            dense[name] = (f"it is a {type(module).__name__}, a subclass of Linear whose weight its forward or "
                           "owner may read")
        elif not checks.kernel_supported(m, k):
            dense[name] = f"its {m} x {k} weight does not fit the kernels (rows % 32 == 0, columns % 64 == 0)"
        elif module.bias is not None:
            dense[name] = "it has a bias, which TrellisLinear has not"
        elif len(places[id(module)]) > 1:
            others = ", ".join(other for other in names[id(module)] if other != name)
            dense[name] = f"it is also used as {others}, and a layer used in several places stays dense"
        elif id(module) not in seen:
            seen.add(id(module))
            chosen.append((name, module))
    return chosen, dense


def quantize_model(model, bits, *, bits2=None, filter=None, seed=0, progress=True):
    """Replaces, in place, the ``torch.nn.Linear`` layers of ``model`` that
    ``filter(name, module)`` accepts (all by default) with TrellisLinear
    layers quantized at ``bits`` per weight (and a residual stage of
    ``bits2``; see ``zor.quantize_trellis``). Each layer's signs come from
    ``seed`` and the layer's name, so a layer quantizes alike whatever else is
    chosen. Layers TrellisLinear cannot stand for stay dense (a shape the
    kernels do not take, a bias, a subclass of Linear, a layer used in
    several places): the result maps their names to the reason. A weight that
    cannot be quantized (not finite, say) is refused, naming its layer,
    before any layer is replaced. With ``progress``, tqdm bars count the
    layers and each layer's tiles."""
    bits, bits2 = checks.bit_widths(bits, bits2)
    checks.check_seed(seed)
    chosen, dense = convertible(model, filter)
    # Every weight checked as the search will see it, before anything is
    # replaced: no model is left half quantized.
    for name, module in chosen:
        with checks.naming_layer(name):
            check_quantizable(module.weight, bits, bits2)
    layers = progress_bar(total=len(chosen), unit="layer", desc="layers") if progress else None
    tiles = progress_bar(unit="tile", leave=False) if progress else None
    try:
        for name, module in chosen:
            if tiles is not None:
                tiles.set_description(name)
            with checks.naming_layer(name):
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
