"""Registers zor's quantization method "zor" with transformers in every Python
process of an environment where zor is installed, whether or not the
process imports zor: a script, a pipeline or ``transformers serve`` then
loads a zor checkpoint as the trellis model it is.

Installed with zor, the file ``zor-autoregister.pth`` beside this module
imports it when the interpreter starts. That costs next to nothing: it
imports nothing and only asks to be told when transformers imports its
quantizers package (which every ``from_pretrained`` does); then it imports
zor (some tens of milliseconds, beside the seconds transformers' quantizers
take), and zor registers its method. ``ZOR_AUTOREGISTER=0`` turns this
off: zor then registers when it is imported, as it always does. A failure
to import zor is reported as a warning and leaves transformers working; a
zor checkpoint then fails to load, loudly (docs/checkpoints.md)."""

import importlib.abc
import importlib.util
import os
import sys
import warnings

TRANSFORMERS_QUANTIZERS = "transformers.quantizers"
SWITCH = "ZOR_AUTOREGISTER"


class _AfterImport(importlib.abc.MetaPathFinder):
    """Runs ``run()`` right after the module ``name`` has been imported (its
    code executed), once."""

    def __init__(self, name, run):
        self.name, self.run = name, run

    def find_spec(self, name, path, target=None):
        if name != self.name:
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        if spec is None or spec.loader is None:
            return spec
        execute = spec.loader.exec_module

        def exec_module(module):
            execute(module)
            self.run()

        spec.loader.exec_module = exec_module
        return spec


def after_import(name, run):
    """Runs ``run()`` right after the module ``name`` is imported, or now if
    it has been imported already."""
    if name in sys.modules:
        run()
    else:
        sys.meta_path.insert(0, _AfterImport(name, run))


def _import_zor():
    try:
        import zor  # noqa: F401  (transformers' quantizers are loaded: zor registers its method)
    except Exception as error:  # transformers must still load its own models
        warnings.warn(f"zor could not be imported to register its quantization method with transformers: {error!r}")


if os.environ.get(SWITCH, "1") != "0":
    after_import(TRANSFORMERS_QUANTIZERS, _import_zor)
