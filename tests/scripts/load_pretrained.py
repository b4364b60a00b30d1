"""Loads a checkpoint directory in this fresh process as a user would
(``import zor``, then transformers' ``from_pretrained``) and saves to OUT,
with torch.save: the logits of the prompt, its greedy continuation of
NEW_TOKENS tokens, and the class of every module the checkpoint's config
lists as quantized. With ``transformers-first``, transformers has loaded its
quantizers before zor is imported.

  load_pretrained.py DIR PROMPT_FILE OUT NEW_TOKENS [transformers-first]
"""

import sys

if sys.argv[5:] == ["transformers-first"]:
    import transformers.quantizers  # noqa: F401

import torch

import zor  # noqa: F401  (registers the quantization method with transformers)
from helpers import greedy
from transformers import AutoModelForCausalLM

directory, prompt_file, out, new_tokens = sys.argv[1:5]
model = AutoModelForCausalLM.from_pretrained(directory)
prompt = torch.load(prompt_file)
with torch.no_grad():
    logits = model(prompt).logits
    tokens = model.generate(prompt, **greedy(prompt, int(new_tokens)))
kinds = {name: type(model.get_submodule(name)).__name__ for name in model.config.quantization_config.modules}
torch.save(dict(logits=logits, tokens=tokens, kinds=kinds), out)
