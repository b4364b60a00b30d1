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
(``pip install zor[ray]``).

A Ray instance started here ends with its driver, however the driver ends:
Ray ties its cluster services to the driver, but would leave the agents and
workers they start running for a minute after a killed driver. The
instance's processes inherit a mark in their environment, and a small
watcher process that outlives the driver notes them and their descendants
while the driver lives, and kills them once the driver's end of a pipe to
it closes. Ray writes its session files
(logs, sockets, spilled objects) under its temporary directory (/tmp/ray,
or $RAY_TMPDIR) and keeps them; its authentication token, which it would
otherwise save in ~/.ray, is handed to its processes in their environment."""

import os
import secrets
import subprocess
import sys
import warnings

import numpy as np
import torch

from .quantize import split

# A task whose worker dies (a killed process, a lost machine) is run again,
# up to this many times, before the quantization fails.
TASK_RETRIES = 8
# Tasks per weight, per task slot of the cluster: more than one keeps the
# slots busy when tasks take unequal times.
TASKS_PER_SLOT = 2


CPUS_PER_TASK = "cpus_per_task must be a positive integer, got {!r}"

# The mark of the processes of a Ray instance started here: they inherit it
# from the driver's environment while ray.init starts the instance.
INSTANCE_MARK = "ZOR_RAY_INSTANCE"
# Ray's ways of being given an authentication token; without one it makes
# one and saves it in the home directory.
RAY_AUTHENTICATION = ("RAY_AUTH_MODE", "RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH")

# The watcher: while the driver lives, it notes every process of the
# instance (those carrying the mark, and their descendants: Ray's agents
# retitle themselves, which can overwrite their environment); once the
# driver's end of its standard input closes (the driver has shut the
# instance down, or died), it kills every noted process still alive (by
# pid and start time), every process carrying the mark and their children,
# until none is left.
_WATCHER = """
import os, signal, sys, threading, time
mark = sys.argv[1].encode()

def table():
    found = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            found[int(entry)] = (int(fields[1]), fields[19])  # parent, start time
        except (OSError, ValueError, IndexError):
            pass
    found.pop(os.getpid(), None)
    return found

def marked(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return mark in f.read().split(b"\\0")
    except OSError:
        return False

noted = {}
def note(processes):
    ours = lambda parent: parent in noted and processes.get(parent, (0, None))[1] == noted[parent]
    new = {pid: start for pid, (parent, start) in processes.items()
           if pid not in noted and (ours(parent) or marked(pid))}
    while new:
        noted.update(new)
        new = {pid: start for pid, (parent, start) in processes.items() if pid not in noted and ours(parent)}

ended = threading.Event()
threading.Thread(target=lambda: (sys.stdin.buffer.read(), ended.set()), daemon=True).start()
while not ended.wait(0.5):
    note(table())
for _ in range(50):
    processes = table()
    note(processes)
    victims = [pid for pid, (_, start) in processes.items() if noted.get(pid) == start]
    if not victims:
        break
    for pid in victims:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    time.sleep(0.1)
"""


def available_cpus():
    """The CPUs this process may run on (its affinity, which a container or
    taskset narrows), the CPUs a Ray instance started here offers."""
    return len(os.sched_getaffinity(0))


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
    with ``init`` passed to ``ray.init`` (``num_cpus``, by default the CPUs
    this process may use, ``object_store_memory``...), and ``shutdown()``
    stops it; it also stops when this process ends, however it ends. If Ray
    is initialised in this process already, it uses that instance. Every
    machine of a cluster needs this release of zor installed. As a context
    manager it shuts down at the end."""

    def __init__(self, address=None, *, cpus_per_task=1, **init):
        valid = not isinstance(cpus_per_task, bool) and isinstance(cpus_per_task, int) and cpus_per_task >= 1
        if not valid:
            raise ValueError(CPUS_PER_TASK.format(cpus_per_task))
        import ray

        self._started = not ray.is_initialized()
        self._watcher, self._environment = None, []
        if self._started:
            local = address is None and "RAY_ADDRESS" not in os.environ
            if local:
                init.setdefault("num_cpus", available_cpus())
                self._watch()
            # Ray puts the driver's working directory first on its workers'
            # import path (and starts a local instance's processes in it):
            # started from a source tree of zor they would import its zor/,
            # which has no built extension. The directory that holds the
            # installed package instead.
            here = os.getcwd()
            os.chdir(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
            try:
                ray.init(address=address, **init)
            except BaseException:
                self.shutdown()
                raise
            finally:
                os.chdir(here)
                os.environ.pop(INSTANCE_MARK, None)  # only the instance's processes carry it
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

    def _watch(self):
        """Starts the watcher of a local instance, marks this environment for
        the instance's processes, and gives Ray a token of its own."""
        mark = f"{INSTANCE_MARK}={secrets.token_hex(16)}"
        # Its own session: a Ctrl-C in the terminal must not end it first.
        self._watcher = subprocess.Popen([sys.executable, "-c", _WATCHER, mark], stdin=subprocess.PIPE,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)
        os.environ[INSTANCE_MARK] = mark.partition("=")[2]
        if not any(name in os.environ for name in RAY_AUTHENTICATION):
            self._environment.append("RAY_AUTH_TOKEN")
            os.environ["RAY_AUTH_TOKEN"] = secrets.token_hex(32)

    def cpus(self):
        """The CPUs of the cluster the tasks run on."""
        import ray

        return int(ray.cluster_resources().get("CPU", 0))

    def shutdown(self):
        """Stops the Ray instance this executor started, if it started one."""
        import ray

        if self._started and ray.is_initialized():
            ray.shutdown()
        self._started = False
        for name in self._environment:
            os.environ.pop(name, None)
        self._environment = []
        if self._watcher is not None:
            self._watcher.stdin.close()  # the watcher ends what Ray left behind
            try:
                self._watcher.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._watcher.kill()
            self._watcher = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.shutdown()
