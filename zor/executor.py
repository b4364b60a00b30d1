"""Quantization on a Ray cluster.

A weight's quantization is cut into independent Ray tasks, each coding a
range of 32-row blocks of the weight's targets: the driver computes what is
global to the weight (its signs, the incoherence transform, the scale to
the code and, calibrated, the weighting H' and the feedback gains, which
every task of the weight reads from the object store) and, from the rows
the tasks return, the packed tensor and the fitted scale. A row's trellis
states depend on its own targets and the gains only, so the result is the
single process's, byte for byte, whatever the number of workers, the
split, retries or a restarted driver. A task declares the
cores it uses (``num_cpus``) and runs its search on that many threads; a
task whose worker dies is run again.

``RayExecutor`` is what ``zor.nn.quantize_model(..., executor=...)``,
``zor.pretrained.quantize_pretrained(..., executor=...)`` and ``python -m zor
quantize --ray [ADDRESS]`` take. Ray is an optional dependency
(``pip install zor[ray]``)."""

import os
import warnings

import numpy as np
import torch

from .distributed import split

# A task whose worker dies (a killed process, a lost machine) is run again,
# up to this many times, before the quantization fails.
TASK_RETRIES = 8
# Tasks per weight, per task slot of the cluster: more than one keeps the
# slots busy when tasks take unequal times.
TASKS_PER_SLOT = 2


def _code_range(targets, R, threads, feedback=None):
    """A task: the trellis states of a range of rows (numpy in and out),
    with the weight's feedback gains if calibrated."""
    import torch

    from zor.quantize import code_rows

    torch.set_num_threads(threads)
    if feedback is not None:
        # The gains are only read: the object store's read-only array is
        # shared by the worker's tasks, not copied for each.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="The given NumPy array is not writable")
            feedback = torch.from_numpy(feedback)
    # The targets are the task's own (code_rows writes the feedback into them).
    return code_rows(torch.from_numpy(targets.copy()), R, feedback=feedback).numpy()


class RayExecutor:
    """Codes the rows of the weights that a quantize call given it quantizes
    as Ray tasks of ``cpus_per_task`` cores each.
    With ``address`` (``"auto"``, ``"HOST:PORT"``, ``"ray://HOST:PORT"``) it
    joins that cluster; without, it starts a Ray instance on this machine,
    with ``init`` passed to ``ray.init`` (``num_cpus``,
    ``object_store_memory``...), and ``shutdown()`` stops it. If Ray is
    initialised in this process already, it uses that instance. Every
    machine of a cluster needs this release of zor installed. As a context
    manager it shuts down at the end."""

    def __init__(self, address=None, *, cpus_per_task=1, **init):
        import ray

        self._started = not ray.is_initialized()
        if self._started:
            # Ray puts the driver's working directory first on its workers'
            # import path (and starts a local instance's processes in it):
            # started from a source tree of zor they would import its zor/,
            # which has no built extension. The directory that holds the
            # installed package instead.
            here = os.getcwd()
            os.chdir(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
            try:
                ray.init(address=address, **init)
            finally:
                os.chdir(here)
        self.cpus_per_task = cpus_per_task
        self._task = ray.remote(num_cpus=cpus_per_task, max_retries=TASK_RETRIES)(_code_range)

    def code_rows(self, targets, R, report=None, feedback=None):
        """``zor.quantize.code_rows``, its row ranges coded by tasks; the
        tiles of each finished task are reported as it finishes."""
        import ray

        m, k = targets.shape
        slots = max(1, int(ray.cluster_resources().get("CPU", 1) // self.cpus_per_task))
        ranges = [(32 * b0, 32 * b1) for b0, b1 in split(m // 32, min(m // 32, TASKS_PER_SLOT * slots))]
        rows = targets.numpy()
        gains = None if feedback is None else ray.put(feedback.numpy())  # once for all the weight's tasks
        pending = {self._task.remote(rows[a:b], R, self.cpus_per_task, gains): (a, b) for a, b in ranges}
        states = {}
        while pending:
            done, _ = ray.wait(list(pending), num_returns=1)
            a, b = pending.pop(done[0])
            states[a] = torch.from_numpy(np.array(ray.get(done[0])))  # out of the read-only object store
            if report is not None:
                report((b - a) * k // 256)
        return torch.cat([states[a] for a, _ in ranges])

    def shutdown(self):
        """Stops the Ray instance this executor started, if it started one."""
        import ray

        if self._started and ray.is_initialized():
            ray.shutdown()
        self._started = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.shutdown()
