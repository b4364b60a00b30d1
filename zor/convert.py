"""Whole models to trellis-quantized ones: their float layers replaced, in
place, by the layers of :mod:`zor.nn`, quantized by :mod:`zor.quantize`.

A model converts unit by unit. A unit is a linear layer (a TrellisLinear,
its bias kept) or the expert set of a sparse mixture-of-experts block of a
layout this package knows (one TrellisMoE; the block's own routing stays as
it is and hands the experts its choice). Each unit's layer is a pure
function of the unit's float weights, the bit widths, the seed and the
unit's name: units quantize alike in any order, alone or with others, one
decoder block at a time or in another process."""

import contextlib
import sys
import zlib

import torch

from . import bitwidths, checkpoint, checks
from .calibrate import calibrated_units, calibration_record, check_positions
from .checks import CheckpointError
from .layers import TrellisLinear, TrellisMoE
from .quantize import check_quantizable, output_errors, progress_bar, quantize_weight, rows_coded_by, sign_vector

# Expert sets whose forward(hidden, top_k_index, top_k_weights) is, for each
# token, the routing-weighted sum over its chosen experts e of
# down_proj[e] (act(gate) * up), (gate, up) = halves of gate_up_proj[e] x:
# gate and up stacked as the rows of one (E, 2 * inter, hidden) parameter,
# down (E, hidden, inter), no biases. That is what TrellisMoE computes.
KNOWN_EXPERTS = {
    ("transformers.models.mixtral.modeling_mixtral", "MixtralExperts"),
    ("transformers.models.qwen2_moe.modeling_qwen2_moe", "Qwen2MoeExperts"),
    ("transformers.models.qwen3_moe.modeling_qwen3_moe", "Qwen3MoeExperts"),
}
# Flags transformers sets on expert sets, and the values of the layout above.
EXPERT_FLAGS = {"has_gate": True, "has_bias": False, "is_transposed": False, "is_concatenated": True}

OUTPUT_EMBEDDINGS = "the output embeddings stay dense unless the filter asks for them"


def layer_seed(seed, name):
    """The seed of the unit ``name``'s sign vectors."""
    return zlib.crc32(f"{seed}/{name}".encode())


def _activation_type(act_fn):
    """TrellisMoE's code for a gated activation module, None if it has none."""
    from transformers.activations import GELUTanh, ReLUSquaredActivation, SiLUActivation

    if isinstance(act_fn, (SiLUActivation, torch.nn.SiLU)):
        return 0
    if isinstance(act_fn, GELUTanh) or isinstance(act_fn, torch.nn.GELU) and act_fn.approximate == "tanh":
        return 1
    if isinstance(act_fn, ReLUSquaredActivation):
        return 2
    return None


def _geometry(m, k):
    return None if checks.kernel_supported(m, k) else \
        f"its {m} x {k} weight does not fit the kernels (rows % 32 == 0, columns % 64 == 0)"


def _conv1d():
    """transformers' Conv1D (a linear layer whose weight is stored
    transposed, (in, out): GPT-2's projections), None while transformers has
    not loaded it (then no model holds one)."""
    return getattr(sys.modules.get("transformers.pytorch_utils"), "Conv1D", None)


def is_conv1d(module):
    """Whether a module is exactly transformers' Conv1D."""
    return type(module) is _conv1d()


def linear_weight(module, weight):
    """A linear unit's weight as (out_features, in_features): a Conv1D
    stores it transposed."""
    return weight.t() if is_conv1d(module) else weight


def is_expert_set(module):
    """Whether a module holds a set of experts as stacked (3-D) parameters."""
    return any(p.dim() == 3 for p in module.parameters(recurse=False))


def expert_layout(module):
    """((num_experts, hidden_size, intermediate_size, activation_type), None)
    for an expert set TrellisMoE can replace, else (None, the reason)."""
    kind = type(module)
    if (kind.__module__, kind.__name__) not in KNOWN_EXPERTS:
        return None, f"its experts ({kind.__name__}) are laid out in a way zor does not know"
    for flag, value in EXPERT_FLAGS.items():
        if getattr(module, flag, value) != value:
            return None, f"its experts have {flag}={not value}, a layout zor does not know"
    activation = _activation_type(module.act_fn)
    if activation is None:
        return None, f"its experts' activation {type(module.act_fn).__name__} has no fused path"
    E, inter2, hidden = module.gate_up_proj.shape
    inter = module.down_proj.shape[2]
    if module.down_proj.shape != (E, hidden, inter) or inter2 != 2 * inter:
        return None, "its experts' gate_up_proj and down_proj do not match"
    reason = _geometry(2 * inter, hidden) or _geometry(hidden, inter)
    return (None, reason) if reason else ((E, hidden, inter, activation), None)


def output_embeddings(model):
    """The name of a model's output embeddings (its head), None if it has none."""
    get = getattr(model, "get_output_embeddings", None)
    head = get() if get is not None else None
    return next((name for name, module in model.named_modules() if module is head), None)


def plan(model, filter=None):
    """The units of ``model`` that ``filter(name, module)`` accepts, as
    [(name, "linear" | "experts")] in the model's order (a Conv1D is a
    linear unit), and
    {name: reason} for those that stay dense: the model itself, subclasses
    of ``torch.nn.Linear`` or of transformers' ``Conv1D``, modules used in
    several places, shapes the kernels cannot take, weights tied to another
    module's, expert sets of unknown layouts, and (unless the filter asks for
    them) the output embeddings."""
    # Every place each candidate sits: (owner, attribute) pairs, with the
    # names that reach them (a shared owner gives one place several names).
    places, names, owners = {}, {}, {}
    conv1d = _conv1d()
    linear_kinds = (torch.nn.Linear,) if conv1d is None else (torch.nn.Linear, conv1d)
    candidate = lambda module: isinstance(module, linear_kinds) or is_expert_set(module)
    for name, module in model.named_modules(remove_duplicate=False):
        if candidate(module) and module is not model:
            owner, _, attribute = name.rpartition(".")
            places.setdefault(id(module), set()).add((id(model.get_submodule(owner)), attribute))
            names.setdefault(id(module), []).append(name)
    # Every module holding each parameter (a tied weight has several).
    for name, module in model.named_modules(remove_duplicate=False):
        for attribute, p in module._parameters.items():
            if p is not None:
                owners.setdefault(id(p), {}).setdefault(id(module), f"{name}.{attribute}".lstrip("."))
    output = output_embeddings(model)
    units, dense, seen = [], {}, set()
    for name, module in model.named_modules(remove_duplicate=False):
        if not candidate(module) or filter is not None and not filter(name, module):
            continue
        linear = isinstance(module, linear_kinds)
        if module is model:
            dense[name] = ("it is the model itself, which cannot be replaced in place "
                           "(TrellisLinear.from_linear converts it)")
        elif filter is None and name == output:
            dense[name] = OUTPUT_EMBEDDINGS
        elif linear and type(module) not in linear_kinds:
            # Its own forward may differ, and its owner may read its weight
            # (nn.MultiheadAttention reads out_proj.weight): TrellisLinear has
            # none.
            base = "Linear" if isinstance(module, torch.nn.Linear) else "Conv1D"
            dense[name] = (f"it is a {type(module).__name__}, a subclass of {base} whose weight its forward or "
                           "owner may read")
        elif len(places[id(module)]) > 1:
            others = ", ".join(other for other in names[id(module)] if other != name)
            dense[name] = f"it is also used as {others}, and a layer used in several places stays dense"
        elif id(module) in seen:
            continue
        elif linear:
            seen.add(id(module))
            tied = [other for holder, other in owners[id(module.weight)].items() if holder != id(module)]
            out_features, in_features = linear_shape(module)
            reason = _geometry(out_features, in_features) or (f"its weight is tied to {tied[0]}" if tied else None)
            if reason:
                dense[name] = reason
            else:
                units.append((name, "linear"))
        else:
            seen.add(id(module))
            layout, reason = expert_layout(module)
            if reason:
                dense[name] = reason
            else:
                units.append((name, "experts"))
    return units, dense


def linear_shape(module):
    """(out_features, in_features) of a Linear or a Conv1D."""
    return (module.nf, module.nx) if is_conv1d(module) else (module.out_features, module.in_features)


BIAS_NOT_FINITE = "bias must be finite, but it holds NaN or infinity"


def check_unit(name, kind, module, tensor, bits, bits2):
    """Refuses, naming the unit, float weights the quantizer cannot take
    (read as the search will see them) and biases the layer cannot hold,
    before any work (``module`` the unit's float module, on the meta device
    or not; ``tensor(p)`` its parameter ``p``)."""
    with checks.naming_layer(name):
        if kind == "linear":
            check_quantizable(linear_weight(module, tensor("weight")), bits, bits2)
            if module.bias is not None:
                bias = tensor("bias")
                checks.check_bias(bias, linear_shape(module)[0])
                checks.require(bool(bias.isfinite().all()), BIAS_NOT_FINITE)
        else:
            for weights in (tensor("gate_up_proj"), tensor("down_proj")):
                for weight in weights:
                    check_quantizable(weight, bits, None)


def quantize_linear(name, weight, bias, bits, bits2=None, seed=0, bar=None, hessian=None):
    """The TrellisLinear of a float (out, in) weight and optional bias."""
    q = quantize_weight(weight, bits, bits2, layer_seed(seed, name), bar, hessian=hessian)
    return TrellisLinear.from_packed(**q, bias=None if bias is None else bias.detach())


def quantize_experts(name, gate_up_proj, down_proj, activation_type, bits, seed=0, bar=None, hessians=None):
    """The TrellisMoE of float experts (E, 2 * inter, hidden) and (E, hidden,
    inter), both projections at ``bits`` per weight. The experts of a
    projection share its input sign vector and block tables; each has its
    own output signs and scale. ``hessians``: {"w13": [H per expert], "w2":
    [...]} for a calibrated quantization."""
    E, hidden, inter = down_proj.shape
    projections = {}
    for part, weights, k in (("w13", gate_up_proj, hidden), ("w2", down_proj, inter)):
        sv = sign_vector(layer_seed(seed, f"{name}.{part}"), k)
        layers = []
        for e in range(E):
            if bar is not None:
                bar.set_description(f"{name} {part}[{e}]")
            layers.append(quantize_weight(weights[e], bits, None, layer_seed(seed, f"{name}.{part}.{e}"), bar, sv=sv,
                                          hessian=None if hessians is None else hessians[part][e]))
        projections[part] = layers
    w13, w2 = projections["w13"], projections["w2"]
    stack = lambda layers, key: torch.stack([q[key] for q in layers])
    scales = lambda layers: torch.tensor([q["wscale"] for q in layers], dtype=torch.float32)
    return TrellisMoE.from_packed(
        w13_trellis_packed=stack(w13, "trellis_packed"), w13_SU=stack(w13, "su"), w13_SV=w13[0]["sv"],
        w13_Wscale=scales(w13), w2_trellis_packed=stack(w2, "trellis_packed"), w2_SU=stack(w2, "su"),
        w2_SV=w2[0]["sv"], w2_Wscale=scales(w2), blocks_n_w13_meta=w13[0]["blocks_n_meta"],
        blocks_m_w13_meta=w13[0]["blocks_m_meta"], blocks_n_w2_meta=w2[0]["blocks_n_meta"],
        blocks_m_w2_meta=w2[0]["blocks_m_meta"], activation_type=activation_type)


def quantize_unit(name, kind, module, tensor, bits, bits2=None, seed=0, bar=None, hessian=None):
    """The trellis layer of unit ``name`` (a ``kind`` of ``plan``; ``module``
    the float module, which may be on the meta device, and ``tensor(p)``
    its float parameter ``p``). Experts take ``bits`` for both projections:
    the MoE block has no residual stage. ``hessian`` (calibration): the
    inputs' second moment of a linear unit, {"w13": [...], "w2": [...]} per
    expert of an expert set. A refusal names the unit."""
    with checks.naming_layer(name):
        if kind == "linear":
            return quantize_linear(name, linear_weight(module, tensor("weight")),
                                   None if module.bias is None else tensor("bias"), bits, bits2, seed, bar, hessian)
        (_, _, _, activation), _ = expert_layout(module)
        return quantize_experts(name, tensor("gate_up_proj"), tensor("down_proj"), activation, bits, seed, bar,
                                hessian)


@contextlib.contextmanager
def unit_bars(count, progress):
    """(units bar, tiles bar): tqdm bars counting ``count`` units and each
    weight's tiles, or (None, None) without ``progress``."""
    units_bar = progress_bar(total=count, unit="layer", desc="layers") if progress else None
    tiles = progress_bar(unit="tile", leave=False) if progress else None
    try:
        yield units_bar, tiles
    finally:
        for bar in (tiles, units_bar):
            if bar is not None:
                bar.close()


def quantize_units(units, module, tensor, widths, seed=0, progress=True, finished=()):
    """Yields (name, kind, layer) for the units of a plan in order, each
    quantized as it is reached at its ``widths[name]`` (bits, bits2)
    (``module(name)`` gives a unit's float module, ``tensor(name, p)`` its
    float parameter ``p``), skipping those ``finished`` names. With
    ``progress``, tqdm bars count the units and each weight's tiles."""
    with unit_bars(len(units), progress) as (units_bar, tiles):
        for name, kind in units:
            if name not in finished:
                if tiles is not None:
                    tiles.set_description(name)
                yield name, kind, quantize_unit(name, kind, module(name), lambda p, name=name: tensor(name, p),
                                                *widths[name], seed, tiles)
            if units_bar is not None:
                units_bar.update()


def quantize_calibrated_units(model, units, calibration, widths, seed=0, progress=True, finished=(),
                              restore=None, source=None):
    """Yields (name, kind, layer) for the units of a plan as
    ``zor.calibrate.calibrated_units`` quantizes them with the moments of
    their inputs on ``calibration`` tokens, block by block, putting every
    layer in place in ``model``; widths and bars as quantize_units; with
    ``source`` (a zor.blockwise.BlockwiseModel of ``model``) the float
    model is read one block at a time."""
    def quantize(name, kind, module, hessian, bar):
        return quantize_unit(name, kind, module, lambda p: getattr(module, p), *widths[name], seed, bar, hessian)

    with unit_bars(len(units), progress) as bars:
        yield from calibrated_units(model, units, calibration, quantize, bars, finished, restore, source)


def unit_errors(name, kind, module, tensor, seed=0, bar=None, hessian=None):
    """{(bits, bits2): relative output error} of a unit at every width a
    budget chooses among, quantized as quantize_unit would (an expert set:
    the mean over its experts and both projections)."""
    with checks.naming_layer(name):
        if kind == "linear":
            return output_errors(linear_weight(module, tensor("weight")), bitwidths.candidates(kind),
                                 layer_seed(seed, name), bar,
                                 hessian=hessian)
        gate_up, down = tensor("gate_up_proj"), tensor("down_proj")
        sums = {}
        for part, weights in (("w13", gate_up), ("w2", down)):
            sv = sign_vector(layer_seed(seed, f"{name}.{part}"), weights.shape[2])
            for e in range(weights.shape[0]):
                errors = output_errors(weights[e], bitwidths.candidates(kind), layer_seed(seed, f"{name}.{part}.{e}"),
                                       bar, sv=sv, hessian=None if hessian is None else hessian[part][e])
                for width, error in errors.items():
                    sums[width] = sums.get(width, 0.0) + error / (2 * weights.shape[0])
        return sums


def unit_shape(kind, module):
    """(m, k) of a linear unit, (E, hidden, inter) of an expert set."""
    if kind == "linear":
        return linear_shape(module)
    return expert_layout(module)[0][:3]


def measured_errors(model, units, module, tensor, seed=0, calibration=None, progress=True, source=None):
    """{name: {(bits, bits2): relative output error}} of every unit of a
    plan at every width a budget chooses among: of its outputs on the
    inputs the float model gives it on ``calibration`` tokens (block by
    block, nothing replaced; with ``source``, a zor.blockwise.BlockwiseModel
    of ``model``, read one block at a time), else of its weights."""
    errors = {}
    with unit_bars(len(units), progress) as (units_bar, tiles):
        if calibration is None:
            for name, kind in units:
                if tiles is not None:
                    tiles.set_description(f"{name}: errors")
                errors[name] = unit_errors(name, kind, module(name), lambda p, name=name: tensor(name, p), seed, tiles)
                if units_bar is not None:
                    units_bar.update()
        else:
            def measure(name, kind, module, hessian, bar):
                errors[name] = unit_errors(name, kind, module, lambda p: getattr(module, p), seed, bar, hessian)
                return module  # the model stays float

            for _ in calibrated_units(model, units, calibration, measure, (units_bar, tiles), source=source):
                pass
    return errors


def unit_widths(model, units, module, tensor, bits, bits2=None, layer_bits=(), target_bpw=None, seed=0,
                calibration=None, progress=True, source=None):
    """{name: (bits, bits2)} of every unit of a plan: from the rules of
    ``layer_bits`` (else ``bits``, ``bits2``), or chosen for ``target_bpw``
    bits per weight from the units' measured errors (see zor.bitwidths)."""
    if target_bpw is None:
        return bitwidths.widths(units, bits, bits2, layer_bits)
    shaped = [(name, kind, unit_shape(kind, module(name))) for name, kind in units]
    bitwidths.check_budget(shaped, target_bpw)  # before any measurement
    errors = measured_errors(model, units, module, tensor, seed, calibration, progress, source)
    return bitwidths.choose(shaped, errors, target_bpw)


def run_arguments(bits, bits2, seed, layer_bits=(), target_bpw=None, calibration=None):
    """The ``arguments`` a checkpoint's record keeps of the run that made it."""
    arguments = {"bits": bits, "bits2": bits2, "seed": seed}
    if layer_bits:
        arguments["layer_bits"] = [bitwidths.rule_text(*rule) for rule in bitwidths.parse_rules(layer_bits)]
    if target_bpw is not None:
        arguments["target_bpw"] = float(target_bpw)
    if calibration is not None:
        arguments["calibration"] = calibration_record(calibration)
    return arguments


def unit_record(kind, bits, bits2=None):
    """The ``quantization_config`` entry of a unit quantized by quantize_unit."""
    if kind == "linear":
        return {"kind": "TrellisLinear", "bits": bits, "bits2": bits2}
    return {"kind": "TrellisMoE", "bits13": bits, "bits2": bits}


def placeholder(name, module, entry):
    """An empty trellis layer, on the meta device, for the float ``module``
    that a checkpoint's ``quantization_config`` entry says was quantized."""
    kind = entry.get("kind") if isinstance(entry, dict) else None
    checks.refuse(kind in ("TrellisLinear", "TrellisMoE"), checkpoint.UNKNOWN_KIND, name, kind)
    linear = type(module) is torch.nn.Linear or is_conv1d(module)
    checks.refuse(linear if kind == "TrellisLinear" else is_expert_set(module),
                  checkpoint.NOT_THAT_MODULE, name, kind, name, type(module).__name__)
    try:
        with torch.device("meta"):
            if kind == "TrellisLinear":
                out_features, in_features = linear_shape(module)
                return TrellisLinear(in_features, out_features, entry["bits"], entry.get("bits2"),
                                     bias=module.bias is not None)
            layout, reason = expert_layout(module)
            checks.refuse(reason is None, checkpoint.BAD_ENTRY, name, entry, reason)
            return TrellisMoE(*layout[:3], entry["bits13"], entry["bits2"], layout[3])
    except (KeyError, TypeError) as error:
        raise CheckpointError(checkpoint.BAD_ENTRY.format(name, entry, f"no {error}")) from None
    except CheckpointError:
        raise
    except RuntimeError as error:
        raise CheckpointError(checkpoint.BAD_ENTRY.format(name, entry, error)) from None


def placeholders(model, entries):
    """{name: placeholder} for every entry of a ``quantization_config``."""
    layers = {}
    for name, entry in entries.items():
        try:
            module = model.get_submodule(name)
        except AttributeError:
            raise CheckpointError(checkpoint.NOT_A_MODULE.format(name)) from None
        layers[name] = placeholder(name, module, entry)
    return layers


def mark_owners_loaded(model, names):
    """Marks, for transformers' loading, the modules that own the trellis
    layers ``names`` as needing no initialisation of their weights, when they
    hold no tensor of their own: their weights are their children's, loaded
    from the checkpoint or trellis layers, and an owner's initialisation may
    reach into a child's ``weight``, which a trellis layer has not (GPT-2's
    attention reinitialises ``c_proj.weight``)."""
    for name in names:
        owner = model.get_submodule(name.rpartition(".")[0])
        own = list(owner.parameters(recurse=False)) + list(owner.buffers(recurse=False))
        if not own:
            owner._is_hf_initialized = True


def _is_transformers_model(model):
    return hasattr(model, "config") and hasattr(model, "save_pretrained")


def quantize_model(model, bits, *, bits2=None, layer_bits=None, target_bpw=None, filter=None, seed=0,
                   calibration=None, progress=True, executor=None):
    """Replaces, in place, the units of ``model`` that ``filter(name,
    module)`` accepts (all but the output embeddings by default): each
    ``torch.nn.Linear`` with a TrellisLinear quantized at ``bits`` per weight
    (with a residual stage of ``bits2``; see ``zor.quantize_trellis``), its
    bias kept, and the expert set of each sparse MoE block of a known layout
    (Mixtral, Qwen2-MoE, Qwen3-MoE) with one TrellisMoE at ``bits``, the
    block's routing kept. Each unit's signs come from ``seed`` and its name,
    so a unit quantizes alike whatever else is chosen. What stays dense is
    returned, name to reason. A weight that cannot be quantized (not
    finite, say) is refused before any unit is replaced. With ``progress``,
    tqdm bars count the units and each weight's tiles. A refusal names the
    unit it concerns. With ``executor`` (a ``zor.executor.RayExecutor``) the
    rows of every weight are coded by its tasks, with the same result.

    ``layer_bits``: rules ``"PATTERN=BITS"`` or ``"PATTERN=BITS+BITS2"`` (or
    (pattern, bits, bits2) triples), the first that matches a unit's name
    giving its widths (see ``zor.bitwidths``). ``target_bpw``: instead of
    fixed widths, a budget of bits per weight over the units (their sign
    vectors, scales and block tables counted), each unit's widths chosen
    among ``zor.bitwidths.CANDIDATES`` to minimise the sum of the units'
    measured relative output errors (``bits`` may then be None).

    With ``calibration``, int token ids (sequences, length) for the
    model's forward (``model(input_ids=...)``), every unit is quantized to
    minimise the error of its outputs on the inputs it sees
    (``zor.calibrate``): the tokens go through the model block by block, and
    a block's units are quantized from the inputs they get once the blocks
    before are quantized.

    A transformers model's config then records what was quantized
    (``quantization_config``), so ``save_pretrained`` writes a checkpoint
    that ``from_pretrained`` loads after ``import zor``."""
    if bits is not None or target_bpw is None:
        bits, bits2 = checks.bit_widths(bits, bits2)
    bitwidths.check_request(layer_bits, target_bpw)
    checks.check_seed(seed)
    if calibration is not None:
        checks.check_calibration(calibration, model)
        if _is_transformers_model(model):
            check_positions(calibration, model.config)
    units, dense = plan(model, filter)
    modules = {name: model.get_submodule(name) for name, _ in units}
    tensors = {name: (lambda p, m=module: getattr(m, p)) for name, module in modules.items()}
    tensor = lambda name, p: tensors[name](p)
    if target_bpw is None:
        widths = bitwidths.widths(units, bits, bits2, layer_bits)
    # Every weight checked as the search will see it, before anything is
    # replaced: no model is left half quantized.
    for name, kind in units:
        check_unit(name, kind, modules[name], tensors[name], *(widths[name] if target_bpw is None else (2, None)))
    if target_bpw is not None:
        with rows_coded_by(executor):
            widths = unit_widths(model, units, modules.get, tensor, bits, bits2, target_bpw=target_bpw, seed=seed,
                                 calibration=calibration, progress=progress)
    done = {}
    if calibration is None:
        layers = quantize_units(units, modules.get, tensor, widths, seed, progress)
    else:
        layers = quantize_calibrated_units(model, units, calibration, widths, seed, progress)
    with rows_coded_by(executor):
        for name, kind, layer in layers:
            owner, _, attribute = name.rpartition(".")
            setattr(model.get_submodule(owner), attribute, layer)
            done[name] = unit_record(kind, *widths[name])
    if done and _is_transformers_model(model):
        from .hf import mark_quantized  # a transformers model: transformers is there

        mark_quantized(model, done, run_arguments(bits, bits2, seed, layer_bits, target_bpw, calibration))
    return dense
