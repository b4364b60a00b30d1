"""A real model runs on zor. Tiny Llama-style and Mixtral-style models of the
transformers library, built from configs written here with random
initialisation, get every attention and MLP projection as a TrellisLinear
and every sparse MoE block as a TrellisMoE, with random packed weights. The
same model with each trellis layer's dense equivalent, computed in float64
from the reference decoder's weights, sv, su, wscale and the Hadamard
blocks, must give the same logits (to within fp32 rounding), the same greedy
continuation, and the same logits again with every decoder layer compiled."""

import copy
import os

# Every config is built here: nothing may be fetched from a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from transformers import LlamaConfig, LlamaForCausalLM, MixtralConfig, MixtralForCausalLM

from helpers import TRELLIS_ROUNDING_FACTOR, random_packed
from reference import LUT32, block_table, dense_map
from zor.nn import TrellisLinear, TrellisMoE, topk_routing

COMMON = dict(vocab_size=512, hidden_size=128, num_hidden_layers=2, num_attention_heads=4,
              num_key_value_heads=2, max_position_embeddings=64, tie_word_embeddings=False)
PROMPT, NEW_TOKENS = 12, 16
ATTENTION = ("q_proj", "k_proj", "v_proj", "o_proj")
MLP = ("gate_proj", "up_proj", "down_proj")


def blocks(n, largest):
    """Hadamard blocks of `largest` elements, the last ones halved until n is covered."""
    out, offset = [], 0
    while offset < n:
        bs = min(largest, 1 << ((n - offset).bit_length() - 1))
        out.append((offset, bs))
        offset += bs
    return out


def signed_vector(rng, n):
    return (rng.uniform(0.5, 1.5, n) * np.where(rng.random(n) < 0.5, -1.0, 1.0)).astype(np.float32)


def trellis_map(rng, m, n, R, R2=None, sv=None):
    """The tensors of a random trellis-quantized m x n map, under the fused
    operation's argument names, and its dense float64 equivalent
    su * H_m * wscale * (W1 + inv_resid_scale2 * W2) * H_n * sv. wscale gives
    the dense weights a standard deviation near 1/sqrt(n); the block tables
    depend on m and n only."""
    t = dict(trellis_packed=random_packed(rng, m, n, R),
             sv=signed_vector(rng, n) if sv is None else sv, su=signed_vector(rng, m),
             blocks_n_meta=block_table(blocks(n, 64)), blocks_m_meta=block_table(blocks(m, 32)),
             wscale=float(np.float32(1 / (np.sqrt(n) * LUT32.std()))))
    if R2:
        t.update(trellis_packed2=random_packed(rng, m, n, R2), inv_resid_scale2=0.125)
    dense = dense_map(t["trellis_packed"], R, t["sv"], t["su"], t["wscale"], t["blocks_n_meta"],
                      t["blocks_m_meta"], t.get("trellis_packed2"), R2, t.get("inv_resid_scale2", 0.0))
    return {k: torch.from_numpy(v) if isinstance(v, np.ndarray) else v for k, v in t.items()}, dense


def quantize_projections(model, rng, exact):
    """Every attention and MLP projection becomes a TrellisLinear (the
    output projections with a 1-bit residual stage); exact gets the dense
    equivalents by parameter name."""
    for i, layer in enumerate(model.model.layers):
        parts = [("self_attn", ATTENTION)]
        if hasattr(layer.mlp, "gate_proj"):  # a dense MLP, not a sparse MoE block
            parts.append(("mlp", MLP))
        for part, names in parts:
            owner = getattr(layer, part)
            for name in names:
                dense = getattr(owner, name)
                R = 2 + (i + len(name)) % 3  # 2 to 4 bits across the projections
                R2 = 1 if name in ("o_proj", "down_proj") else None
                t, W = trellis_map(rng, dense.out_features, dense.in_features, R, R2)
                setattr(owner, name, TrellisLinear.from_packed(**t))
                exact[f"model.layers.{i}.{part}.{name}.weight"] = W


class ZorSparseMoeBlock(torch.nn.Module):
    """The sparse MoE block on zor: the model's own router gives logits,
    topk_routing chooses (softmax, top-k, renormalise) and TrellisMoE runs
    the experts."""

    def __init__(self, gate, top_k, experts):
        super().__init__()
        self.gate, self.top_k, self.experts = gate, top_k, experts

    def forward(self, hidden_states):
        logits = F.linear(hidden_states.reshape(-1, hidden_states.shape[-1]), self.gate.weight)
        topk_ids, topk_weights = topk_routing(logits, self.top_k)
        return self.experts(hidden_states, topk_ids, topk_weights)


def quantize_experts(model, rng, exact):
    config = model.config
    E, hidden, inter = config.num_local_experts, config.hidden_size, config.intermediate_size
    for i, layer in enumerate(model.model.layers):
        # The experts of a projection share its sv and block tables.
        sv13, sv2 = signed_vector(rng, hidden), signed_vector(rng, inter)
        w13 = [trellis_map(rng, 2 * inter, hidden, 2, sv=sv13) for _ in range(E)]  # rows: gate, then up
        w2 = [trellis_map(rng, hidden, inter, 3, sv=sv2) for _ in range(E)]
        experts = TrellisMoE.from_packed(
            w13_trellis_packed=torch.stack([t["trellis_packed"] for t, _ in w13]),
            w13_SU=torch.stack([t["su"] for t, _ in w13]), w13_SV=w13[0][0]["sv"],
            w13_Wscale=torch.tensor([t["wscale"] for t, _ in w13]),
            w2_trellis_packed=torch.stack([t["trellis_packed"] for t, _ in w2]),
            w2_SU=torch.stack([t["su"] for t, _ in w2]), w2_SV=w2[0][0]["sv"],
            w2_Wscale=torch.tensor([t["wscale"] for t, _ in w2]),
            blocks_n_w13_meta=w13[0][0]["blocks_n_meta"], blocks_m_w13_meta=w13[0][0]["blocks_m_meta"],
            blocks_n_w2_meta=w2[0][0]["blocks_n_meta"], blocks_m_w2_meta=w2[0][0]["blocks_m_meta"],
            activation_type=0)  # silu, the config's hidden_act
        layer.mlp = ZorSparseMoeBlock(layer.mlp.gate, config.num_experts_per_tok, experts)
        exact[f"model.layers.{i}.mlp.experts.gate_up_proj"] = np.stack([W for _, W in w13])
        exact[f"model.layers.{i}.mlp.experts.down_proj"] = np.stack([W for _, W in w2])


def llama(rng):
    config = LlamaConfig(**COMMON, intermediate_size=256, hidden_act="silu")
    model, exact = LlamaForCausalLM(config).eval(), {}
    quantize_projections(model, rng, exact)
    return model, exact


def mixtral(rng):
    # The plain loop over experts: the grouped products do not take float64.
    config = MixtralConfig(**COMMON, intermediate_size=128, num_local_experts=4, num_experts_per_tok=2,
                           hidden_act="silu", experts_implementation="eager")
    model, exact = MixtralForCausalLM(config).eval(), {}
    quantize_projections(model, rng, exact)
    quantize_experts(model, rng, exact)
    return model, exact


def dense_twin(model, exact, dtype):
    """The model with dense layers, in dtype: the trellis model's own dense
    parameters (embeddings, norms, router, head) and the exact equivalents."""
    twin = type(model)(model.config).eval().to(dtype)
    own = model.state_dict()
    twin.load_state_dict({k: torch.as_tensor(exact[k] if k in exact else own[k]).to(dtype)
                          for k in twin.state_dict()})
    return twin


@pytest.mark.parametrize("build", [llama, mixtral])
def test_model_runs_on_zor(build):
    torch.manual_seed(0)
    rng = np.random.default_rng(1)
    trellis, exact = build(rng)
    dense, reference = dense_twin(trellis, exact, torch.float32), dense_twin(trellis, exact, torch.float64)
    prompt = torch.from_numpy(rng.integers(0, trellis.config.vocab_size, size=(2, PROMPT)))

    with torch.no_grad():
        logits = trellis(prompt).logits
        expected = reference(prompt).logits
        # What fp32 rounding alone does to this network's logits.
        noise = (dense(prompt).logits.double() - expected).abs().max().item()
    tolerance = TRELLIS_ROUNDING_FACTOR * noise
    assert 0 < noise < 1e-4 * expected.abs().max()
    assert (logits.double() - expected).abs().max() <= tolerance

    greedy = dict(max_new_tokens=NEW_TOKENS, min_new_tokens=NEW_TOKENS, do_sample=False,
                  eos_token_id=None, pad_token_id=0, attention_mask=torch.ones_like(prompt))
    with torch.no_grad():
        tokens = trellis.generate(prompt, **greedy)
        assert tokens.shape == (2, PROMPT + NEW_TOKENS)
        assert torch.equal(tokens, dense.generate(prompt, **greedy))
    assert len(set(tokens[:, PROMPT:].flatten().tolist())) > NEW_TOKENS // 2  # not a degenerate repeat

    for layer in trellis.model.layers:
        layer.compile(fullgraph=True)
    with torch.no_grad():
        compiled = trellis(prompt).logits
    assert (compiled - logits).abs().max() <= tolerance
