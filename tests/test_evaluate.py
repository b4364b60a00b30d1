"""The eval of a quantized model against its float reference
(zor.evaluate.evaluate and ``python -m zor eval``): its figures against
float64 numpy sums over both models' logits, a float reference read one
decoder block at a time (only one block's weights ever in memory) giving
the figures of the whole one, and refusals in one line."""

import json
import os

# Every config is built here: nothing may be fetched from a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import numpy as np
import pytest
import torch

from helpers import run_zor, tiny_model
from zor.evaluate import evaluate
from zor.nn import quantize_model

WINDOW = 32


def stream(count, seed=0):
    return torch.from_numpy(np.random.default_rng(seed).integers(0, 256, count))


@pytest.fixture(scope="module", params=["llama", "mixtral"])
def directories(request, tmp_path_factory):
    """A tiny float model (bf16, a Mixtral's experts stored one by one) and
    its 2-bit checkpoint, as model directories."""
    kind = request.param
    work = tmp_path_factory.mktemp(kind)
    tiny_model(kind, dtype=torch.bfloat16).save_pretrained(work / "float")
    model = tiny_model(kind, dtype=torch.bfloat16)
    quantize_model(model, 2, progress=False)
    model.save_pretrained(work / "quantized")
    return work / "quantized", work / "float"


def expected_figures(quantized, reference, rows):
    """The figures from both models' logits, in float64 numpy."""
    from transformers import AutoModelForCausalLM

    logits = {}
    for name, directory in (("q", quantized), ("r", reference)):
        model = AutoModelForCausalLM.from_pretrained(directory).eval()
        with torch.inference_mode():
            logits[name] = np.concatenate([model(input_ids=row[None]).logits.float().numpy()[0, :-1] for row in rows])
    log_softmax = lambda x: x - x.max(-1, keepdims=True) - np.log(np.exp(x - x.max(-1, keepdims=True)).sum(-1,
                                                                                                          keepdims=True))
    q, r = log_softmax(logits["q"].astype(np.float64)), log_softmax(logits["r"].astype(np.float64))
    targets = rows[:, 1:].reshape(-1).numpy()
    kl = (np.exp(r) * (r - q)).sum(-1)
    return dict(perplexity=np.exp(-q[np.arange(len(targets)), targets].mean()),
                reference_perplexity=np.exp(-r[np.arange(len(targets)), targets].mean()),
                kl_mean=kl.mean(), kl_p90=np.quantile(kl, 0.9), kl_p99=np.quantile(kl, 0.99), kl_max=kl.max(),
                top1=(q.argmax(-1) == r.argmax(-1)).mean(), tokens=len(targets))


def test_the_figures_are_those_of_both_models_logits(directories):
    quantized, reference = directories
    ids = stream(10 * WINDOW + 7)  # the 7 left over make no window
    result = evaluate(str(quantized), str(reference), ids, window=WINDOW, progress=False)
    expected = expected_figures(quantized, reference, ids[:10 * WINDOW].view(10, WINDOW))
    assert (result.windows, result.window, result.tokens) == (10, WINDOW, 10 * (WINDOW - 1))
    assert result.kl_mean > 1e-4 and result.top1 < 1  # the 2-bit model is measurably off
    for key, value in expected.items():
        assert getattr(result, key) == pytest.approx(value, rel=1e-5, abs=1e-6), key

    from transformers import AutoModelForCausalLM

    model = AutoModelForCausalLM.from_pretrained(reference).eval()
    same = evaluate(model, model, ids, window=WINDOW, windows=3, progress=False)
    assert (same.windows, same.kl_max, same.top1) == (3, 0.0, 1.0)
    assert same.perplexity == same.reference_perplexity


def test_a_reference_read_block_by_block_gives_the_whole_ones_figures(directories, monkeypatch):
    from zor import blockwise

    quantized, reference = directories
    ids = stream(6 * WINDOW)
    whole = evaluate(str(quantized), str(reference), ids, window=WINDOW, blockwise=False, progress=False)

    # While a block runs, every other block holds placeholders only.
    loaded, release = [], blockwise.BlockwiseModel.release_block

    def checked_release(self, index):
        on_cpu = [i for i, (_, block) in enumerate(self.blocks)
                  if any(not p.is_meta for p in block.parameters())]
        loaded.append(on_cpu)
        release(self, index)

    monkeypatch.setattr(blockwise.BlockwiseModel, "release_block", checked_release)
    by_block = evaluate(str(quantized), str(reference), ids, window=WINDOW, blockwise=True, progress=False)
    assert loaded == [[0], [1]]
    assert by_block == whole


def test_the_command_line_prints_the_figures(directories, tmp_path):
    quantized, reference = directories
    ids = stream(4 * WINDOW)
    torch.save(ids, tmp_path / "ids.pt")
    expected = evaluate(str(quantized), str(reference), ids, window=WINDOW, progress=False)
    proc = run_zor("eval", quantized, "--reference", reference, "--text", tmp_path / "ids.pt", "--window", WINDOW,
                   "--json", "--quiet")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == pytest.approx(expected.__dict__)
    proc = run_zor("eval", quantized, "--reference", reference, "--text", tmp_path / "ids.pt", "--window", WINDOW,
                   "--windows", 2, "--blockwise")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == f"2 windows of {WINDOW} tokens: {2 * (WINDOW - 1)} predicted tokens"
    assert lines[2].startswith(f"perplexity  {quantized}") and lines[4].startswith("top-1 agreement")
    assert "eval" in proc.stderr  # the progress bar


def test_text_is_tokenized_with_the_checkpoints_tokenizer(tmp_path):
    from test_cli import word_tokenizer

    tiny_model("llama").save_pretrained(tmp_path / "float")
    model = tiny_model("llama")
    quantize_model(model, 2, progress=False)
    model.save_pretrained(tmp_path / "quantized")
    word_tokenizer().save_pretrained(tmp_path / "quantized")
    ids = stream(3 * WINDOW)
    (tmp_path / "text.txt").write_text(" ".join(f"w{i}" for i in ids.tolist()))
    proc = run_zor("eval", tmp_path / "quantized", "--reference", tmp_path / "float", "--text", tmp_path / "text.txt",
                   "--window", WINDOW, "--json", "--quiet")
    assert proc.returncode == 0, proc.stderr
    expected = evaluate(str(tmp_path / "quantized"), str(tmp_path / "float"), ids, window=WINDOW, progress=False)
    assert json.loads(proc.stdout) == pytest.approx(expected.__dict__)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (lambda q, r, t: (r, "--reference", r, "--text", t), "{r} holds no trellis-quantized checkpoint"),
        (lambda q, r, t: (q / "nowhere", "--reference", r, "--text", t), "{q}/nowhere is not a directory"),
        (lambda q, r, t: (q, "--reference", r, "--text", t.parent / "missing.pt"),
         "text file {t.parent}/missing.pt does not exist"),
        (lambda q, r, t: (q, "--reference", r, "--text", t, "--window", 1), "eval needs windows of at least 2 tokens"),
        (lambda q, r, t: (q, "--reference", r, "--text", t, "--windows", 0), "eval needs at least one window, got 0"),
        (lambda q, r, t: (q, "--reference", r, "--text", t, "--window", 65),
         "windows of 65 tokens are longer than the 64 positions the quantized model takes"),
        (lambda q, r, t: (q, "--reference", r, "--text", t, "--window", 200),
         "the text holds 100 tokens, fewer than one window of 200"),
        (lambda q, r, t: (q, "--reference", r, "--text", t.parent / "big.pt", "--window", 8),
         "token ids must lie in [0, 256), the models' vocabulary; got [0, 300]"),
        (lambda q, r, t: (q, "--reference", r.parent / "small", "--text", t, "--window", 8),
         "the quantized model has a vocabulary of 256 tokens and the reference one of 128"),
    ],
    ids=["reference-as-checkpoint", "no-directory", "no-text", "short-window", "no-windows", "long-window",
         "short-text", "ids-outside", "other-vocabulary"],
)
@pytest.mark.parametrize("directories", ["llama"], indirect=True)
def test_bad_input_is_refused_in_one_line(directories, tmp_path, arguments, message):
    import transformers

    quantized, reference = directories
    torch.save(stream(100), tmp_path / "ids.pt")
    torch.save(torch.tensor([0, 300] * 8), tmp_path / "big.pt")
    small = transformers.LlamaConfig(vocab_size=128, hidden_size=64, intermediate_size=128, num_hidden_layers=1,
                                     num_attention_heads=2, max_position_embeddings=64)
    transformers.LlamaForCausalLM(small).save_pretrained(reference.parent / "small")
    proc = run_zor("eval", *arguments(quantized, reference, tmp_path / "ids.pt"), "--quiet")
    assert proc.returncode == 1
    assert len(proc.stderr.strip().splitlines()) == 1, proc.stderr
    assert message.format(q=quantized, r=reference, t=tmp_path / "ids.pt") in proc.stderr
