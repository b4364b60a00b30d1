"""Loads a checkpoint directory in this fresh process with transformers'
``from_pretrained`` and saves to OUT, with torch.save: the logits of the
prompt, its greedy continuation of NEW_TOKENS tokens, and the class of
every module the checkpoint's config lists as quantized. How zor comes in:

- ``import`` (the default): ``import zor`` first, as a user would;
- ``transformers-first``: transformers has loaded its quantizers before zor
  is imported;
- ``no-import``: zor is never imported by this script (an installed zor
  registers itself when transformers loads its quantizers, unless
  ZOR_AUTOREGISTER=0).

  load_pretrained.py DIR PROMPT_FILE OUT NEW_TOKENS [import | transformers-first | no-import]
"""

import sys

mode = sys.argv[5] if len(sys.argv) > 5 else "import"
if mode == "transformers-first":
    import transformers.quantizers  # noqa: F401

import torch

if mode != "no-import":
    import zor  # noqa: F401  (registers the quantization method with transformers)
from transformers import AutoModelForCausalLM

directory, prompt_file, out, new_tokens = sys.argv[1:5]
model = AutoModelForCausalLM.from_pretrained(directory)
from helpers import greedy  # noqa: E402  (it imports zor: after the load)
prompt = torch.load(prompt_file)
with torch.no_grad():
    logits = model(prompt).logits
    tokens = model.generate(prompt, **greedy(prompt, int(new_tokens)))
kinds = {name: type(model.get_submodule(name)).__name__ for name in model.config.quantization_config.modules}
torch.save(dict(logits=logits, tokens=tokens, kinds=kinds), out)
