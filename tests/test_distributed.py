"""Trellis models sharded over two processes of this machine (gloo over the
loopback, one thread each). A tiny Llama (two-stage layers) and a tiny
Mixtral are quantized and saved here; each rank loads its share of the
checkpoint, or shards the whole model it loaded, and must give the logits
of the whole model in one process bit for bit, and its greedy tokens. An expert-parallel MoE block with three
experts per token must stay within the fp32 bound of a different order of
adding each token's terms. Shardings that do not fit are refused before
anything changes. Ranks given different checkpoints, or one of which
refuses its own, all refuse; a rank that freezes makes the other fail
within the timeout, in the library and on the command line; a checkpoint
of format version 1 loads sharded."""

import os
import re
import subprocess
import sys

# Every config is built here: nothing may be fetched from a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import numpy as np
import pytest
import torch
from transformers import AutoModelForCausalLM

from helpers import (
    CKPT_NOT_REGULAR, HERE, child_env, free_port, greedy, make_experts, moe_args, routing, run_ranks, tiny_model,
    torch_threads, zor_command,
)
from reference import FP32_UNIT_ROUNDOFF
from zor.distributed import ExpertParallelTrellisMoE, RowParallelTrellisLinear, shard_model, split
from zor.nn import TrellisLinear, TrellisMoE, quantize_model

WORLD, NEW_TOKENS = 2, 6
MODELS = {"llama": (2, 1), "mixtral": (3, None)}  # bits, bits2


def gamma(n):
    """The bound on the relative error of n fp32 roundings in a row."""
    return n * FP32_UNIT_ROUNDOFF / (1 - n * FP32_UNIT_ROUNDOFF)


@pytest.fixture(scope="module")
def sharded_run(tmp_path_factory):
    """The models saved, the one-process results on one thread, and what
    each of two ranks found."""
    work = tmp_path_factory.mktemp("sharded")
    prompt = torch.from_numpy(np.random.default_rng(7).integers(0, 256, (2, 10)))
    torch.save(prompt, work / "prompt.pt")
    whole = {}
    with torch_threads(1), torch.inference_mode():
        for kind, (bits, bits2) in MODELS.items():
            model = tiny_model(kind)
            quantize_model(model, bits, bits2=bits2, progress=False)
            model.save_pretrained(work / kind)
            whole[kind] = dict(logits=model(prompt).logits, tokens=model.generate(prompt, **greedy(prompt, NEW_TOKENS)))

        rng = np.random.default_rng(11)
        ex = make_experts(rng, 4)
        x = rng.standard_normal((12, 128)).astype(np.float32)
        ids, wts = routing(rng, 4, 12, 3)
        args = moe_args(ex, x, ids, wts, 0)
        block = TrellisMoE.from_packed(**{k: v for k, v in args.items() if k not in (
            "x", "topk_ids", "topk_weights", "hidden_size", "intermediate_size", "w13_out_features")})
        call = (args["x"], args["topk_ids"], args["topk_weights"])
        whole["moe"] = block(*call)
        # Each routed slot's weighted expert output alone: the terms a token's output adds.
        alone = lambda j: block(call[0], torch.where(torch.arange(3) == j, call[1], -1), call[2])
        whole["moe_terms"] = torch.stack([alone(j) for j in range(3)])
        torch.save(dict(tensors=dict(block.named_buffers()) | {"activation_type": 0}, call=call), work / "moe.pt")

    ranks = run_ranks("sharded_rank.py", WORLD, work / "found", work / "prompt.pt", NEW_TOKENS, work / "moe.pt",
                      *(work / kind for kind in MODELS))
    for proc in ranks:
        assert proc.returncode == 0, proc.stderr_text
    return whole, [torch.load(work / f"found.{rank}.pt") for rank in range(WORLD)]


@pytest.mark.parametrize("kind", MODELS)
def test_a_sharded_model_gives_the_whole_models_logits_and_tokens(sharded_run, kind):
    whole, found = sharded_run
    model = tiny_model(kind)
    for rank, share in enumerate(found):
        share = share[kind]
        # Row-parallel layers gather rows each computed by the kernel that
        # computes them in the whole layer; Mixtral's expert-parallel blocks
        # add two terms per token, which gives one sum in either order.
        assert torch.equal(share["logits"], whole[kind]["logits"])
        assert torch.equal(share["in_memory"], whole[kind]["logits"])
        assert torch.equal(share["tokens"], whole[kind]["tokens"])
        expected = {"llama": ["RowParallelTrellisLinear"],
                    "mixtral": ["ExpertParallelTrellisMoE", "RowParallelTrellisLinear"]}[kind]
        assert share["kinds"] == expected
        # Each rank holds its own blocks of rows and its own experts.
        for name, shape in share["shapes"].items():
            owner = model.get_submodule(name.rpartition(".")[0])
            if isinstance(owner, torch.nn.Linear):
                begin, end = split(owner.out_features // 32, WORLD)[rank]
                assert shape[0] == (end - begin) * 32 * owner.in_features // 256
            else:
                begin, end = split(model.config.num_local_experts, WORLD)[rank]
                assert shape[0] == end - begin


def test_an_expert_parallel_block_stays_within_the_bound_of_its_reduction_order(sharded_run):
    whole, found = sharded_run
    terms = whole["moe_terms"]
    # Both sums add the same three fp32 terms per element (zeros for the
    # slots of other ranks add exactly), in two orders: each lies within
    # gamma(2) * sum |terms| of the exact sum.
    bound = 2 * gamma(2) * terms.abs().sum(0)
    assert (terms != 0).all(dim=-1).sum() > 0  # tokens with three experts
    for share in found:
        difference = (share["moe"] - whole["moe"]).abs()
        assert (difference <= bound).all()
    assert torch.equal(found[0]["moe"], found[1]["moe"])


def test_a_sharding_that_does_not_fit_is_refused_before_anything_changes(sharded_run):
    _, found = sharded_run
    for share in found:
        assert share["refused"] == ("layer 1: its 32 output rows make 1 blocks of 32 rows, fewer than the 2 ranks "
                                    "to shard them over: every rank needs at least one block")
        assert share["untouched"]


REFUSALS = [
    (lambda: shard_model(torch.nn.Sequential(TrellisLinear(64, 64, 2))),
     "torch.distributed is not initialized: call torch.distributed.init_process_group (gloo on the CPU; torchrun "
     "sets its environment) before sharding a model"),
    (lambda: RowParallelTrellisLinear(TrellisLinear(64, 64, 2), "q", 0, 3, None),
     "layer q: its 64 output rows make 2 blocks of 32 rows, fewer than the 3 ranks to shard them over: "
     "every rank needs at least one block"),
    (lambda: ExpertParallelTrellisMoE(TrellisMoE(2, 64, 64, 2, 2), "experts", 0, 3, None),
     "layer experts: its 2 experts are fewer than the 3 ranks to shard them over: every rank needs at least one"),
]


@pytest.mark.parametrize("make, message", REFUSALS, ids=["no-group", "blocks", "experts"])
def test_shardings_without_a_group_or_with_more_ranks_than_blocks_or_experts_are_refused(make, message):
    with pytest.raises(RuntimeError) as info:
        make()
    assert str(info.value) == message


def test_a_share_of_another_sharding_is_refused_and_nothing_is_loaded():
    layer = TrellisLinear(64, 96, 2)
    saved = RowParallelTrellisLinear(layer, "q", 1, 2, None).state_dict()
    other = RowParallelTrellisLinear(layer, "q", 1, 3, None)
    before = {name: buffer.clone() for name, buffer in other.state_dict().items() if isinstance(buffer, torch.Tensor)}
    with pytest.raises(RuntimeError) as info:
        other.load_state_dict(saved)
    assert "layer q was sharded for rank 1 of 2 ranks, but this process is rank 1 of 3: " \
           "load it with the group it was sharded for" in str(info.value)
    assert all(torch.equal(buffer, before[name]) for name, buffer in other.state_dict().items() if name in before)


# ------------------------------------------- ranks checked against each other ----

TIMEOUT = 5


def flipped(source, target):
    """A copy of a checkpoint with one byte of a packed tensor flipped."""
    import json
    import shutil
    import struct

    shutil.copytree(source, target)
    path = target / "model.safetensors"
    data = bytearray(path.read_bytes())
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    data[8 + length + header["model.layers.1.mlp.down_proj.trellis_packed"]["data_offsets"][0]] ^= 1
    path.write_bytes(bytes(data))


@pytest.fixture(scope="module")
def checked_loads(tmp_path_factory):
    """What each of two ranks found loading pairs of checkpoints, and
    running a model while the other rank is frozen."""
    import shutil

    work = tmp_path_factory.mktemp("checked")
    for name, model in (("a", tiny_model("llama")), ("b", tiny_model("llama", seed=1)),
                        ("wide", tiny_model("llama", hidden_size=256))):
        quantize_model(model, 2, seed=int(name == "b"), progress=False)
        model.save_pretrained(work / name)
    flipped(work / "a", work / "flipped")
    shutil.copytree(work / "a", work / "pipe")
    (work / "pipe" / "model.safetensors").unlink()
    os.mkfifo(work / "pipe" / "model.safetensors")
    version1 = os.path.join(HERE, "data", "format-v1", "mixtral")
    scenarios = {"same": ("a", "a"), "other seed": ("a", "b"), "other hidden size": ("a", "wide"),
                 "one rank's refused": ("a", "flipped"), "named pipe": ("pipe", "pipe")}
    args = [f"{name}:{work / d0}:{work / d1}" for name, (d0, d1) in scenarios.items()]
    args.append(f"version 1:{version1}:{version1}")
    ranks = run_ranks("sharded_checks.py", WORLD, work / "found", TIMEOUT, work / "a", *args, timeout=240)
    assert ranks[0].returncode == 0, ranks[0].stderr_text
    return work, torch.load(work / "found.0.pt")


def test_ranks_that_hold_different_checkpoints_or_refuse_one_all_refuse(checked_loads):
    work, found = checked_loads
    assert found["same"][0] == "loaded"
    for name, other in (("other seed", "b"), ("other hidden size", "wide")):
        outcome, message = found[name]
        assert outcome == "refused"
        assert message.startswith(f"rank 0: the checkpoint {work / 'a'} differs from another rank's (rank 0: "
                                  "fingerprint ") and message.endswith(": every rank must load the same checkpoint")
    assert found["one rank's refused"] == ("refused", f"rank 0: rank 1 refused the checkpoint {work / 'a'} "
                                                      "(its own message says why): no rank loads it")
    assert found["named pipe"] == ("refused", CKPT_NOT_REGULAR.format(work / "pipe" / "model.safetensors"))


def test_a_checkpoint_of_format_version_1_loads_sharded(checked_loads):
    _, found = checked_loads
    directory = os.path.join(HERE, "data", "format-v1", "mixtral")
    with torch_threads(1), torch.inference_mode():
        whole = AutoModelForCausalLM.from_pretrained(directory)(torch.tensor([[1, 5, 9, 33, 62]])).logits
    outcome, logits = found["version 1"]
    assert outcome == "loaded"
    # Two experts per token: the expert-parallel sum is the whole block's.
    assert torch.equal(logits, whole)


def test_a_frozen_rank_makes_the_other_fail_within_the_timeout(checked_loads):
    _, found = checked_loads
    message, waited = found["frozen"]
    assert message.startswith("rank 0: the all-gather of layer model.layers.0.self_attn.q_proj failed after ")
    assert f"waiting at most {TIMEOUT} s for the other ranks" in message
    assert TIMEOUT - 1 <= waited < 6 * TIMEOUT


def test_the_command_line_fails_within_its_timeout_when_a_peer_freezes(checked_loads):
    work, _ = checked_loads
    port = free_port()
    env = lambda rank: child_env({"RANK": str(rank), "LOCAL_RANK": str(rank), "WORLD_SIZE": "2",
                                  "MASTER_ADDR": "127.0.0.1", "MASTER_PORT": str(port), "GLOO_SOCKET_IFNAME": "lo",
                                  "OMP_NUM_THREADS": "1"})
    frozen = subprocess.Popen([sys.executable, os.path.join(HERE, "scripts", "frozen_rank.py")], env=env(1), cwd=HERE)
    try:
        proc = subprocess.run(zor_command("generate", work / "a", "--ids", 1, 2, "--sharded", "--timeout", TIMEOUT),
                              env=env(0), cwd=HERE, capture_output=True, text=True, timeout=120)
    finally:
        frozen.kill()
        frozen.wait()
    assert proc.returncode == 1
    assert proc.stderr.startswith(f"python -m zor generate: error: rank 0: the check that every rank holds the "
                                  f"checkpoint {work / 'a'} failed after ")
    # The wait itself, as the message gives it (the run's own bound of 120 s
    # also holds the start of the process and the load, which a busy machine
    # stretches).
    failed_after = float(re.search(r"failed after ([0-9.]+) s", proc.stderr).group(1))
    assert TIMEOUT - 1 <= failed_after < 6 * TIMEOUT
