"""The refusal every module's argument checks are built on, and the way the
operators' messages print values. Sizes may be symbolic while
torch.compile and torch.export trace (batch rows and token counts; every
size, under opcheck), so a message that quotes sizes is built only once its
check has failed."""

import torch


def require(cond, message):
    """Raises RuntimeError(message) unless cond. cond may be symbolic (the
    tracer then records it as an assumption checked at run time); message is
    a string, or a function giving one, built only on failure, for texts
    that quote sizes."""
    torch._check(cond, message if callable(message) else lambda: message)


def sizes(t):
    """A tensor's sizes as the operators' messages print them."""
    return [int(d) for d in t.shape]


def stream_double(v):
    """A double as the operators' messages print it (six significant digits)."""
    return f"{v:g}"
