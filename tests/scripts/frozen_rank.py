"""A rank that joins a torch.distributed group (torchrun's environment, gloo)
and then stops itself (SIGSTOP), as a frozen peer would: its partner must
not wait for it longer than its timeout."""

import os
import signal

import torch.distributed as dist

dist.init_process_group("gloo")
os.kill(os.getpid(), signal.SIGSTOP)
