"""One rank of a sharded run, started as torchrun starts one (RANK,
WORLD_SIZE, MASTER_ADDR, MASTER_PORT in the environment), on one thread:
joins the gloo group over the loopback, then

- for each checkpoint directory DIR: loads it sharded
  (zor.distributed.from_pretrained), runs the prompt and its greedy
  continuation of NEW_TOKENS tokens, and records the logits, the tokens and
  the sizes of the rank's trellis tensors; then loads it whole (transformers'
  from_pretrained), shards the model in memory (zor.distributed.shard_model)
  and records the prompt's logits;
- shards the mixture-of-experts block of MOE_FILE (its tensors, and tokens
  and routing) and records its output;
- tries to shard a model whose smallest trellis layer has fewer 32-row
  blocks than the group has ranks, and records the refusal and whether the
  model was left as it was.

Each rank saves what it recorded to OUT.<rank>.pt.

  sharded_rank.py OUT PROMPT_FILE NEW_TOKENS MOE_FILE DIR [DIR ...]
"""

import datetime
import os
import sys

import torch
import torch.distributed as dist

import zor.distributed
from helpers import greedy
from transformers import AutoModelForCausalLM
from zor.nn import TrellisLinear, TrellisMoE

torch.set_num_threads(1)
dist.init_process_group("gloo", timeout=datetime.timedelta(seconds=120))
rank = dist.get_rank()
out, prompt_file, new_tokens, moe_file, *directories = sys.argv[1:]
prompt = torch.load(prompt_file)
found = {}

for directory in directories:
    model = zor.distributed.from_pretrained(directory)
    with torch.inference_mode():
        logits = model(prompt).logits
        tokens = model.generate(prompt, **greedy(prompt, int(new_tokens)))
    shapes = {name: tuple(buffer.shape) for name, buffer in model.named_buffers() if "trellis_packed" in name}
    kinds = sorted({type(m).__name__ for m in model.modules() if isinstance(m, zor.distributed._Sharded)})
    model = zor.distributed.shard_model(AutoModelForCausalLM.from_pretrained(directory))
    with torch.inference_mode():
        in_memory = model(prompt).logits
    found[os.path.basename(directory)] = dict(logits=logits, tokens=tokens, shapes=shapes, kinds=kinds,
                                              in_memory=in_memory)

moe = torch.load(moe_file)
block = zor.distributed.ExpertParallelTrellisMoE.from_layer(TrellisMoE.from_packed(**moe["tensors"]))
with torch.inference_mode():
    found["moe"] = block(*moe["call"])

model = torch.nn.Sequential(TrellisLinear(128, 64, 2), TrellisLinear(64, 32, 2))
try:
    zor.distributed.shard_model(model)
    found["refused"] = None
except RuntimeError as error:
    found["refused"] = str(error)
found["untouched"] = all(type(m) is TrellisLinear for m in model)

torch.save(found, f"{out}.{rank}.pt")
dist.barrier()  # gloo aborts a process that leaves while another still talks to it
dist.destroy_process_group()
