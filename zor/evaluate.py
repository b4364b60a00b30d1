"""How far a quantized model is from its float reference, on text: the
perplexity of both, the per-token KL divergence of the quantized model's
next-token distribution from the reference's (mean and high percentiles),
and how often their most likely next tokens agree.

The tokens are cut into consecutive windows of a chosen length, each run
from its start (the first token of a window is context only), both models
on the same windows in the same batches. The quantized model is loaded
whole, as it runs. A float reference that would take more than half the
memory available is read one decoder block at a time (``zor.blockwise``):
its blocks run over all windows in turn, and only the last block's hidden
states of every window are kept, so evaluating a large model takes no
more memory than running it."""

import dataclasses
import math
import os

import torch

from . import checkpoint
from .checkpoint import refuse
from .quantize import progress_bar

NOT_A_DIRECTORY = "{} is not a directory: eval reads local model directories"
SHORT_WINDOW = "eval needs windows of at least 2 tokens, got {}"
FEW_WINDOWS = "eval needs at least one window, got {}"
FEWER_TOKENS = "{} holds {} tokens, fewer than one window of {}: give shorter windows or more text"
LONG_WINDOW = ("windows of {} tokens are longer than the {} positions {} takes (max_position_embeddings): "
               "give windows of at most {}")
OTHER_VOCABULARY = ("the quantized model has a vocabulary of {} tokens and the reference one of {}: they must "
                    "share their vocabulary")
IDS_OUTSIDE = "token ids must lie in [0, {}), the models' vocabulary; got [{}, {}]"
OTHER_WIDTH = "windows of {} tokens asked for, but the rows of token ids hold {}"
NOT_IDS = "tokens must be an integer tensor of token ids (one stream, or windows as rows), got {} {}"

# A batch of windows holds at most this many logits of each model (fp32).
BATCH_LOGITS = 1 << 24
# A float reference larger than this share of the memory available is read
# one block at a time.
WHOLE_SHARE = 0.5
# The high percentiles of the per-token KL divergence reported.
PERCENTILES = (0.9, 0.99)


@dataclasses.dataclass
class Evaluation:
    """What ``evaluate`` measured: over ``tokens`` predicted tokens (in
    ``windows`` windows of ``window``), the perplexity of the quantized model
    and of the reference, the KL divergence KL(reference || quantized) per
    token in nats (mean, 90th and 99th percentiles, largest), and the share
    of tokens whose most likely next token the two models agree on."""

    tokens: int
    windows: int
    window: int
    perplexity: float
    reference_perplexity: float
    kl_mean: float
    kl_p90: float
    kl_p99: float
    kl_max: float
    top1: float


def available_memory():
    """Bytes the kernel can hand out without swapping (MemAvailable)."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def _is_directory(model):
    return isinstance(model, (str, os.PathLike))


def _config(model):
    """The config of a loaded model or of a model directory's."""
    if not _is_directory(model):
        return model.config
    from transformers import AutoConfig

    refuse(os.path.isdir(model), NOT_A_DIRECTORY, model)
    return AutoConfig.from_pretrained(model)


def _reference_bytes(directory):
    return sum(h.nbytes for h in checkpoint.open_checkpoint(directory).tensors.values())


def _load_reference(directory, blockwise):
    """(model, None) for a reference loaded whole, (None, BlockwiseModel)
    for one read block by block (blockwise None: when it takes more than
    WHOLE_SHARE of the memory available). A quantized reference is loaded
    whole."""
    from transformers import AutoModelForCausalLM

    if getattr(_config(directory), "quantization_config", None) is None:
        if blockwise is None:
            blockwise = _reference_bytes(directory) > WHOLE_SHARE * available_memory()
        if blockwise:
            from .blockwise import BlockwiseModel

            return None, BlockwiseModel(directory)
    return AutoModelForCausalLM.from_pretrained(directory).eval(), None


def windows_of(ids, window=None, windows=None):
    """The (count, window) token ids eval runs: consecutive windows of
    ``window`` tokens cut from a stream, or the rows of a 2-D tensor (then
    ``window`` is their width); the first ``windows`` of them if given."""
    refuse(isinstance(ids, torch.Tensor) and not ids.is_floating_point() and not ids.is_complex()
           and ids.dtype != torch.bool and ids.dim() in (1, 2),
           NOT_IDS, getattr(ids, "dtype", type(ids).__name__), tuple(getattr(ids, "shape", ())))
    if ids.dim() == 2:
        refuse(window is None or window == ids.shape[1], OTHER_WIDTH, window, ids.shape[1])
        window = ids.shape[1]
    refuse(window is not None and window >= 2, SHORT_WINDOW, window)
    refuse(windows is None or windows >= 1, FEW_WINDOWS, windows)
    if ids.dim() == 1:
        refuse(ids.numel() >= window, FEWER_TOKENS, "the text", ids.numel(), window)
        ids = ids[:ids.numel() // window * window].view(-1, window)
    return ids[:windows].to(torch.int64)


def _check_positions(model_config, window, name):
    positions = getattr(model_config.get_text_config(), "max_position_embeddings", None)
    refuse(positions is None or window <= positions, LONG_WINDOW, window, positions, name, positions)


class _Sums:
    """What the windows add up to: log-likelihoods, KL divergences, agreements."""

    def __init__(self):
        self.nll = self.reference_nll = 0.0
        self.kl, self.agree = [], 0

    def add(self, ids, logits, reference_logits):
        targets = ids[:, 1:].unsqueeze(-1)
        q = logits[:, :-1].float().log_softmax(-1)
        r = reference_logits[:, :-1].float().log_softmax(-1)
        self.nll -= q.gather(-1, targets).sum(dtype=torch.float64).item()
        self.reference_nll -= r.gather(-1, targets).sum(dtype=torch.float64).item()
        # Mathematically non-negative; rounding may leave a tiny negative.
        kl = (r.exp() * (r - q)).sum(-1, dtype=torch.float64).clamp_min(0)
        self.kl.append(kl.reshape(-1))
        self.agree += int((q.argmax(-1) == r.argmax(-1)).sum())

    def result(self, rows):
        kl = torch.cat(self.kl)
        count = kl.numel()
        p90, p99 = torch.quantile(kl, torch.tensor(PERCENTILES, dtype=torch.float64)).tolist()
        return Evaluation(tokens=count, windows=rows.shape[0], window=rows.shape[1],
                          perplexity=math.exp(self.nll / count), reference_perplexity=math.exp(self.reference_nll / count),
                          kl_mean=kl.mean().item(), kl_p90=p90, kl_p99=p99, kl_max=kl.max().item(),
                          top1=self.agree / count)


def evaluate(quantized, reference, ids, *, window=None, windows=None, blockwise=None, progress=True):
    """Evaluates the ``quantized`` model against the ``reference`` on token
    ``ids`` and returns an Evaluation. The models: loaded causal language
    models, or local model directories (the quantized one a checkpoint of
    zor's); ``ids``: int token ids, one stream cut into consecutive
    ``window``-token windows, or windows as the rows of a 2-D tensor;
    ``windows``: evaluate only the first so many. A reference directory is
    read one decoder block at a time with ``blockwise`` True, or (None)
    when its weights would take more than half the memory available. With
    ``progress``, tqdm bars count the windows (and the blocks)."""
    quantized_config, reference_config = _config(quantized), _config(reference)
    if _is_directory(quantized):
        record = getattr(quantized_config, "quantization_config", None) or {}
        record = record if isinstance(record, dict) else record.to_dict()
        refuse(record.get("quant_method") == checkpoint.METHOD, checkpoint.NOT_A_CHECKPOINT, quantized)
    rows = windows_of(ids, window, windows)
    vocabulary = quantized_config.get_text_config().vocab_size
    reference_vocabulary = reference_config.get_text_config().vocab_size
    refuse(vocabulary == reference_vocabulary, OTHER_VOCABULARY, vocabulary, reference_vocabulary)
    lo, hi = int(rows.min()), int(rows.max())
    refuse(0 <= lo and hi < vocabulary, IDS_OUTSIDE, vocabulary, lo, hi)
    for model_config, name in ((quantized_config, "the quantized model"), (reference_config, "the reference")):
        _check_positions(model_config, rows.shape[1], name)

    if _is_directory(quantized):
        from transformers import AutoModelForCausalLM

        quantized = AutoModelForCausalLM.from_pretrained(quantized).eval()
    source = None
    if _is_directory(reference):
        reference, source = _load_reference(reference, blockwise)

    per_batch = max(1, BATCH_LOGITS // (rows.shape[1] * vocabulary))
    batches = list(rows.split(per_batch))
    sums = _Sums()
    bar = progress_bar(total=rows.shape[0], unit="window", desc="eval") if progress else None
    try:
        last_hidden = None
        if source is not None:
            blocks_bar = progress_bar(total=len(source.blocks), unit="block", desc="reference, block by block",
                                      leave=False) if progress else None
            try:
                last_hidden = source.final_hidden(batches, blocks_bar)
            finally:
                if blocks_bar is not None:
                    blocks_bar.close()
        with torch.inference_mode():
            for i, batch in enumerate(batches):
                logits = quantized(input_ids=batch, use_cache=False).logits
                if source is None:
                    reference_logits = reference(input_ids=batch, use_cache=False).logits
                else:
                    reference_logits = source.logits(batch, last_hidden[i])
                    last_hidden[i] = None
                sums.add(batch, logits, reference_logits)
                if bar is not None:
                    bar.update(batch.shape[0])
    finally:
        if bar is not None:
            bar.close()
    return sums.result(rows)


def describe(result, quantized="quantized", reference="reference"):
    """The lines the command line prints for an Evaluation."""
    gap = result.perplexity / result.reference_perplexity - 1
    width = max(len(quantized), len(reference))
    return [
        f"{result.windows} windows of {result.window} tokens: {result.tokens} predicted tokens",
        f"perplexity  {reference.ljust(width)}  {result.reference_perplexity:.4f}",
        f"perplexity  {quantized.ljust(width)}  {result.perplexity:.4f}  ({100 * gap:+.2f}%)",
        f"KL divergence from the reference, nats per token: mean {result.kl_mean:.5g}, "
        f"p90 {result.kl_p90:.5g}, p99 {result.kl_p99:.5g}, max {result.kl_max:.5g}",
        f"top-1 agreement with the reference: {100 * result.top1:.2f}%",
    ]
