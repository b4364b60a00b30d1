"""The module surface: registered functions, control functions and the
environment variables (read once per process, so observed in subprocesses)."""

import pytest

from helpers import UNAVAILABLE_TIER, UNKNOWN_TIER, available_tiers, forced_tier, run_script
from zor import TIERS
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
    for name in ("auto", "AVX2", "", "scalar\0", "avx2\0junk", "avx", b"\xff"):
        assert C.zor_cpu_isa_available(name) is False


def test_set_isa_and_decode_variant():
    for tier in available_tiers():
        with forced_tier(tier):
            assert C.zor_cpu_set_isa(tier) is None
            assert C.zor_cpu_active_isa() == tier
            for variant in ("lut", "arith", "auto"):
                assert C.zor_cpu_set_decode_variant(variant) is None
    with forced_tier("scalar"):
        C.zor_cpu_set_isa(name="auto")
        assert C.zor_cpu_active_isa() == available_tiers()[-1]


@pytest.mark.parametrize("value", [None, "", "auto", "scalar"])
def test_isa_variable_picks_the_tier(value):
    proc = run_script("control.py", "active", env={} if value is None else {"ZOR_CPU_ISA": value})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == (value if value == "scalar" else available_tiers()[-1])


# Import reads nothing; the tier query and every operation that runs a kernel
# fail until a valid tier is set; the others run.
FAILING_UNTIL_SET = ["active", "active", "product", "untiered", "set:auto", "best", "product"]


@pytest.mark.parametrize(
    "value, shown",
    [("bogus", "bogus"), ("AVX2", "AVX2"), (b"\xffavx2\x01", r"\xffavx2\x01")],  # not text: shown escaped
)
def test_unknown_isa_variable_keeps_failing_until_a_tier_is_set(value, shown):
    proc = run_script("control.py", *FAILING_UNTIL_SET, env={"ZOR_CPU_ISA": value})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [UNKNOWN_TIER.format(shown)] * 3 + ["untiered ok", "set auto", "True", "product ok"]


@pytest.mark.parametrize("tier", TIERS)
def test_unavailable_isa_variable_fails(tier):
    if C.zor_cpu_isa_available(tier):
        pytest.skip(f"tier {tier} is available here, so it cannot be refused")
    proc = run_script("control.py", *FAILING_UNTIL_SET, env={"ZOR_CPU_ISA": tier})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [UNAVAILABLE_TIER.format(tier)] * 3 + ["untiered ok", "set auto", "True", "product ok"]


def test_explicit_tier_before_first_use_means_variable_is_never_read():
    proc = run_script("control.py", "set:scalar", "active", env={"ZOR_CPU_ISA": "bogus"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["set scalar", "scalar"]
