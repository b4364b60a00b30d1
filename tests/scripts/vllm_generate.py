"""Greedy generation by vLLM (its engine in this process for one rank,
its worker processes for several) from checkpoint directories, one after
another; writes JSON: per directory, per prompt, the new tokens and, at
each step, the raw logits vLLM reports for its top tokens.

    vllm_generate.py OUT.json TENSOR_PARALLEL NEW_TOKENS TOP PROMPTS.json DIR [DIR ...]"""

import json
import sys


def main():
    out, tp, new_tokens, top, prompts, *directories = sys.argv[1:]
    from vllm import LLM, SamplingParams

    with open(prompts) as f:
        prompts = json.load(f)
    sampling = SamplingParams(max_tokens=int(new_tokens), temperature=0, ignore_eos=True, logprobs=int(top))
    results = {}
    for directory in directories:
        llm = LLM(directory, skip_tokenizer_init=True, tensor_parallel_size=int(tp), dtype="float32",
                  max_model_len=64, max_num_seqs=8, logprobs_mode="raw_logits", gpu_memory_utilization=0.05)
        outputs = llm.generate([{"prompt_token_ids": p} for p in prompts], sampling, use_tqdm=False)
        results[directory] = [
            {"tokens": list(o.outputs[0].token_ids),
             "logits": [{str(t): lp.logprob for t, lp in step.items()} for step in o.outputs[0].logprobs]}
            for o in outputs]
        llm.llm_engine.engine_core.shutdown()
        del llm
    with open(out, "w") as f:
        json.dump(results, f)


if __name__ == "__main__":  # vLLM's worker processes are spawned
    main()
