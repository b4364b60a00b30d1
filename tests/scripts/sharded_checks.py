"""One rank of sharded loads that must be refused on every rank, started as
torchrun starts one (on one thread, gloo over the loopback). For each
NAME:DIR0:DIR1, rank 0 loads DIR0 and rank 1 DIR1 with
zor.distributed.from_pretrained and records "loaded" (and the logits of a
prompt) or the message of the refusal. Then, with FROZEN given, both load
that directory, rank 1 stops itself (SIGSTOP) and rank 0 runs the model,
recording the message and the seconds it waited; rank 0 then kills rank 1.
Each exchange waits at most TIMEOUT seconds. Rank r saves what it recorded
to OUT.r.pt (rank 1 never does when it is frozen).

  sharded_checks.py OUT TIMEOUT FROZEN|- NAME:DIR0:DIR1 [NAME:DIR0:DIR1 ...]
"""

import os
import signal
import sys
import time

import torch
import torch.distributed as dist

import zor.distributed

torch.set_num_threads(1)
dist.init_process_group("gloo")
rank = dist.get_rank()
out, timeout, frozen, *scenarios = sys.argv[1:]
timeout = float(timeout)
prompt = torch.tensor([[1, 5, 9, 33, 62]])
found = {}
for scenario in scenarios:
    name, *directories = scenario.split(":")
    try:
        model = zor.distributed.from_pretrained(directories[rank], timeout=timeout)
        with torch.inference_mode():
            found[name] = ("loaded", model(prompt).logits)
    except RuntimeError as error:
        found[name] = ("refused", str(error))

if frozen != "-":
    pids = [torch.zeros(1, dtype=torch.int64) for _ in range(2)]
    dist.all_gather(pids, torch.tensor([os.getpid()]))
    model = zor.distributed.from_pretrained(frozen, timeout=timeout)
    dist.barrier()
    if rank == 1:
        os.kill(os.getpid(), signal.SIGSTOP)
    start = time.monotonic()
    try:
        with torch.inference_mode():
            model(prompt)
        found["frozen"] = ("ran", time.monotonic() - start)
    except RuntimeError as error:
        found["frozen"] = (str(error), time.monotonic() - start)
    os.kill(int(pids[1]), signal.SIGKILL)
    torch.save(found, f"{out}.{rank}.pt")
    sys.stdout.flush()
    os._exit(0)  # the group cannot end cleanly without its other rank

torch.save(found, f"{out}.{rank}.pt")
dist.barrier()
dist.destroy_process_group()
