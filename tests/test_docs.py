"""The README and docs/ say what runs: every Python snippet executes (each in
a fresh namespace, its own assertions holding), and every `make` target and
file a shell snippet names exists."""

import os
import re
import shlex

import pytest
import torch

from helpers import forced_tier, torch_threads
from zor import _C_cpu as C

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = ["README.md"] + sorted(os.path.join("docs", f) for f in os.listdir(os.path.join(ROOT, "docs")) if f.endswith(".md"))
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)


def snippets(*languages):
    """(document, line, code) of every fenced block in one of the languages."""
    found = []
    for doc in DOCS:
        text = open(os.path.join(ROOT, doc)).read()
        for block in FENCE.finditer(text):
            if block.group(1) in languages:
                found.append((doc, text.count("\n", 0, block.start()) + 1, block.group(2)))
    return found


PYTHON = snippets("python")
SHELL = snippets("sh", "bash", "shell")


@pytest.mark.parametrize("doc, line, code", PYTHON, ids=[f"{doc}:{line}" for doc, line, _ in PYTHON])
def test_python_snippets_run(doc, line, code):
    # A snippet may select a tier or change the thread count: both are put back.
    with forced_tier(C.zor_cpu_active_isa()), torch_threads(torch.get_num_threads()):
        exec(compile(code, f"{doc}:{line}", "exec"), {"__name__": "__snippet__"})


def make_targets():
    text = open(os.path.join(ROOT, "Makefile")).read()
    return set(re.findall(r"^([\w-]+):", text, re.M))


@pytest.mark.parametrize("doc, line, code", SHELL, ids=[f"{doc}:{line}" for doc, line, _ in SHELL])
def test_shell_snippets_name_what_exists(doc, line, code):
    targets = make_targets()
    for command in code.splitlines():
        words = shlex.split(command, comments=True)
        if words[:1] == ["make"]:
            assert set(words[1:]) <= targets, f"{doc}:{line}: no make target {set(words[1:]) - targets}"
        for word in words:
            if "/" in word and not word.startswith("-"):
                path = word.split("::")[0]
                # .venv/ and build/ are made by the commands themselves.
                if not path.startswith((".venv/", "build/")):
                    assert os.path.exists(os.path.join(ROOT, path)), f"{doc}:{line}: {path} does not exist"


def test_every_document_is_read():
    assert len(PYTHON) >= 5 and len(SHELL) >= 2 and "README.md" in {doc for doc, _, _ in PYTHON}
