"""How the checkpoints of this folder were made: by zor at commit dccb36e,
which wrote checkpoint format version 1 (no guards, no digests), run as

    PYTHONPATH=<that zor, with its built extension> python make.py tests/data/format-v1

llama: a tiny Llama quantized at 2 + 1 bits and saved by save_pretrained
(one file); mixtral: a tiny Mixtral quantized at 3 bits by python -m zor
quantize (shards and an index). tests/test_checkpoint.py loads them."""

import shutil
import sys

import torch
import transformers

from zor.cli import main
from zor.nn import quantize_model

out = sys.argv[1]
torch.manual_seed(0)
llama = transformers.LlamaConfig(vocab_size=64, hidden_size=64, intermediate_size=128, num_hidden_layers=1,
                                 num_attention_heads=2, num_key_value_heads=2, max_position_embeddings=32,
                                 tie_word_embeddings=False)
model = transformers.AutoModelForCausalLM.from_config(llama).eval()
quantize_model(model, 2, bits2=1, progress=False)
model.save_pretrained(f"{out}/llama")
torch.manual_seed(1)
mixtral = transformers.MixtralConfig(vocab_size=64, hidden_size=64, intermediate_size=64, num_hidden_layers=1,
                                     num_attention_heads=2, num_key_value_heads=2, max_position_embeddings=32,
                                     num_local_experts=2, num_experts_per_tok=2, tie_word_embeddings=False,
                                     experts_implementation="eager")
source = transformers.AutoModelForCausalLM.from_config(mixtral).eval()
source.save_pretrained(f"{out}/mixtral-source")
main(["--threads", "1", "quantize", f"{out}/mixtral-source", f"{out}/mixtral", "--bits", "3", "--quiet"])
shutil.rmtree(f"{out}/mixtral-source")
