"""The module surface: registered functions, control functions and the
environment variables (read once per process, so observed in subprocesses)."""

import pytest

from conftest import TIERS, run_python
from zor import _C_cpu as C

REGISTERED = [
    "zor_decompress_trellis_3inst_cpu",
    "zor_trellis_3inst_lut_cpu",
    "zor_trellis_cpu_kernel_supported",
    "zor_fused_moe_trellis_3inst_cpu",
    "zor_cpu_active_isa",
    "zor_cpu_isa_available",
    "zor_cpu_set_isa",
    "zor_decode_matvec_trellis_3inst_cpu",
    "zor_blockdiag_fht_cpu",
    "zor_decode_matmul_trellis_3inst_cpu",
    "zor_fused_linear_trellis_3inst_cpu",
    "zor_fused_linear_trellis_3inst_rvq2_cpu",
    "zor_cpu_set_decode_variant",
]

UNKNOWN = "unknown zor CPU isa tier: {} (want scalar|avx2|avx512|avx512fp16|auto)"


def test_functions_are_registered_in_order():
    names = [n for n, v in vars(C).items() if callable(v) and n.startswith("zor_")]
    assert names == REGISTERED


@pytest.mark.parametrize(
    "m, k, supported",
    [(32, 64, True), (64, 128, True), (0, 64, False), (32, 0, False), (-32, 64, False),
     (48, 64, False), (32, 96, False), (2**62, 2**62, True)],
)
def test_kernel_supported(m, k, supported):
    assert C.zor_trellis_cpu_kernel_supported(m, k) is supported
    assert C.zor_trellis_cpu_kernel_supported(k=k, m=m) is supported


def test_python_tier_list_is_the_modules():
    # The tiers the module names in its own message, in its order.
    with pytest.raises(RuntimeError) as e:
        C.zor_cpu_set_isa("no such tier")
    assert f"(want {'|'.join(TIERS)}|auto)" in str(e.value)


def test_isa_available_names():
    assert C.zor_cpu_isa_available("scalar") is True
    for name in ("auto", "AVX2", "", "scalar\0", "avx"):
        assert C.zor_cpu_isa_available(name) is False


def test_set_isa_and_decode_variant():
    try:
        for tier in TIERS:
            if C.zor_cpu_isa_available(tier):
                assert C.zor_cpu_set_isa(tier) is None
                assert C.zor_cpu_active_isa() == tier
        C.zor_cpu_set_isa(name="auto")
        best = [t for t in TIERS if C.zor_cpu_isa_available(t)][-1]
        assert C.zor_cpu_active_isa() == best
        for variant in ("lut", "arith", "auto"):
            assert C.zor_cpu_set_decode_variant(variant) is None
    finally:
        C.zor_cpu_set_isa("auto")
        C.zor_cpu_set_decode_variant("auto")


@pytest.mark.parametrize(
    "value, expected",
    [(None, "best"), ("", "best"), ("auto", "best"), ("scalar", "scalar")],
)
def test_isa_variable_picks_the_tier(value, expected):
    best = [t for t in TIERS if C.zor_cpu_isa_available(t)][-1]
    proc = run_python("print(C.zor_cpu_active_isa())", ZOR_CPU_ISA=value)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == (best if expected == "best" else expected)


BAD_ISA = """
import sys
x = torch.ones(64); p = torch.zeros(8, 32, dtype=torch.int16); out = torch.full((32,), 5.0)
for call in (C.zor_cpu_active_isa, C.zor_cpu_active_isa,
             lambda: C.zor_decode_matvec_trellis_3inst_cpu(x, p, 32, 64, out=out)):
    try:
        call()
        sys.exit("no error")
    except RuntimeError as e:
        print(e)
assert torch.equal(out, torch.full((32,), 5.0))
print(C.zor_cpu_isa_available("scalar"))
C.zor_cpu_set_isa("auto")
print(C.zor_cpu_active_isa() == [t for t in {tiers} if C.zor_cpu_isa_available(t)][-1])
""".replace("{tiers}", repr(TIERS))


@pytest.mark.parametrize("value", ["bogus", "AVX2"])
def test_unknown_isa_variable_keeps_failing_until_a_tier_is_set(value):
    # Import reads nothing; every dispatch fails until a valid tier is set.
    proc = run_python(BAD_ISA, ZOR_CPU_ISA=value)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [UNKNOWN.format(value)] * 3 + ["True", "True"]


@pytest.mark.parametrize("tier", TIERS)
def test_unavailable_isa_variable_fails(tier):
    if C.zor_cpu_isa_available(tier):
        pytest.skip(f"tier {tier} is available here, so it cannot be refused")
    proc = run_python(BAD_ISA, ZOR_CPU_ISA=tier)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"zor CPU isa tier unavailable: {tier}"] * 3 + ["True", "True"]


def test_explicit_tier_before_first_use_means_variable_is_never_read():
    proc = run_python('C.zor_cpu_set_isa("scalar"); print(C.zor_cpu_active_isa())', ZOR_CPU_ISA="bogus")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "scalar"
