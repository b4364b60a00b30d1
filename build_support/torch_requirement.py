"""Build metadata: the wheel requires the torch it was compiled against.

The extension links against one torch release's C++ libraries, so its
dependency is that release (any of its builds, CPU or CUDA), read from the
torch of the build environment. With --no-build-isolation that is the
installed torch, which then satisfies the dependency: pip never fetches
another torch."""


def dynamic_metadata(settings, project):
    import torch

    release = torch.__version__.split("+")[0]
    return {"dependencies": [f"torch=={release}"]}
