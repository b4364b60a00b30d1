"""Bits per unit: rule lists that give units of a model their own bit
widths by module-name patterns, the bits a unit's stored tensors take, and
the choice of every unit's bit widths for a budget of bits per weight.

A rule is ``PATTERN=BITS`` or ``PATTERN=BITS+BITS2`` (a residual second
stage): PATTERN is a glob on module names that matches the whole name or
its trailing dotted part (``v_proj`` matches
``model.layers.0.self_attn.v_proj``, ``layers.0.*`` every unit of block 0).
The first rule that matches a unit gives its widths; a unit no rule matches
takes the run's ``bits`` and ``bits2``. An expert set has no residual stage:
a two-stage rule that matches one is refused.

The bits of a unit count everything its quantized weights are stored as:
the packed words, the sign vectors, the scales and the Hadamard block
tables (not a bias, which the float layer has too), so that a budget, the
record of a run and ``python -m zor inspect`` count alike.

For a budget (``choose``), each unit's output error at each candidate width
(``CANDIDATES``) is measured by quantizing it so, and the widths that give
the least sum of the units' relative output errors for that many bits per
weight are chosen: a greedy walk along each unit's lower convex hull of
(bits, error), taking next the step that removes the most error per bit
while it fits (docs/numerics.md)."""

import fnmatch
import re

from . import checks

# The widths a budget chooses among, (bits, bits2): single stages and the
# two-stage forms of at most 4 bits in all. Expert sets take the single
# stages only.
CANDIDATES = ((2, None), (3, None), (4, None), (2, 1), (2, 2), (3, 1))

RULE_FORM = re.compile(r"^(?P<pattern>[^=]+)=(?P<bits>\d+)(\+(?P<bits2>\d+))?$")
BAD_RULE = "layer bits rule {!r} must be PATTERN=BITS or PATTERN=BITS+BITS2 (bits 2 to 4, second stage 1 to 4)"
UNMATCHED_RULE = "layer bits rule {!r} matches no unit of the model"
EXPERTS_TWO_STAGE = ("layer bits rule {!r} gives the expert set {} a second stage, which a mixture-of-experts block "
                     "does not have: give it one width")
BELOW_BUDGET = ("a budget of {:g} bits per weight is below the {:.4f} the units take at their fewest bits (2 bits per "
                "weight with their sign vectors, scales and block tables): ask for at least that")
BUDGET_AND_RULES = "give layer bits rules or a target of bits per weight, not both"
BAD_BUDGET = "target bits per weight must be a positive number, got {!r}"


def parse_rule(text):
    """(pattern, bits, bits2) of a rule ``PATTERN=BITS[+BITS2]``."""
    match = RULE_FORM.match(text.strip()) if isinstance(text, str) else None
    checks.refuse(match is not None, BAD_RULE, text)
    bits, bits2 = int(match["bits"]), None if match["bits2"] is None else int(match["bits2"])
    checks.refuse(2 <= bits <= 4 and (bits2 is None or 1 <= bits2 <= 4), BAD_RULE, text)
    return match["pattern"], bits, bits2


def rule_text(pattern, bits, bits2):
    return f"{pattern}={bits}" + ("" if bits2 is None else f"+{bits2}")


def parse_rules(rules):
    """[(pattern, bits, bits2)] of rules given as texts or triples, in order."""
    parsed = []
    for rule in rules or ():
        parsed.append(parse_rule(rule if isinstance(rule, str) else rule_text(*rule)))
    return parsed


def matches(pattern, name):
    return fnmatch.fnmatchcase(name, pattern) or fnmatch.fnmatchcase(name, f"*.{pattern}")


def widths(units, bits, bits2, rules=()):
    """{name: (bits, bits2)} for the units [(name, kind)] of a plan: the first
    rule that matches each, else (bits, bits2); an expert set takes one width."""
    rules, chosen = parse_rules(rules), {}
    for rule in rules:  # a misspelt pattern would change nothing
        checks.refuse(any(matches(rule[0], name) for name, _ in units), UNMATCHED_RULE, rule_text(*rule))
    for name, kind in units:
        rule = next((r for r in rules if matches(r[0], name)), None)
        if rule is None:
            chosen[name] = (bits, bits2 if kind == "linear" else None)
        else:
            checks.refuse(kind == "linear" or rule[2] is None, EXPERTS_TWO_STAGE, rule_text(*rule), name)
            chosen[name] = rule[1:]
    return chosen


def _table_bytes(n):
    return 16 * bin(n).count("1")  # one {offset, bs, log_bs, pad} row per power of two of n


def linear_bits(m, k, bits, bits2=None):
    """Bits a TrellisLinear of an m x k weight is stored in (no bias)."""
    packed = m * k * (bits + (bits2 or 0)) // 8
    scales = 8 * (1 if bits2 is None else 2)  # wscale, inv_resid_scale2: float64
    return 8 * (packed + 4 * (m + k) + _table_bytes(k) + _table_bytes(m) + scales)


def experts_bits(E, hidden, inter, bits13, bits2):
    """Bits a TrellisMoE of E experts is stored in."""
    packed = E * (2 * inter * hidden * bits13 + hidden * inter * bits2) // 8
    vectors = 4 * (E * 2 * inter + hidden + E * hidden + inter)  # w13_SU, w13_SV, w2_SU, w2_SV
    scales = 4 * 2 * E  # w13_Wscale, w2_Wscale: fp32
    tables = _table_bytes(hidden) + _table_bytes(2 * inter) + _table_bytes(inter) + _table_bytes(hidden)
    return 8 * (packed + vectors + scales + tables)


def unit_weights(kind, shape):
    """Weights a unit stands for: shape (m, k) of a linear unit, (E, hidden,
    inter) of an expert set."""
    if kind == "linear":
        m, k = shape
        return m * k
    E, hidden, inter = shape
    return 3 * E * hidden * inter


def unit_bits(kind, shape, bits, bits2=None):
    """Bits a unit of ``shape`` (see unit_weights) is stored in at these widths."""
    if kind == "linear":
        return linear_bits(*shape, bits, bits2)
    return experts_bits(*shape, bits, bits)


def candidates(kind):
    return CANDIDATES if kind == "linear" else tuple(c for c in CANDIDATES if c[1] is None)


def check_request(layer_bits, target_bpw):
    """Refuses rules that do not parse, a budget that is no positive
    number, and both at once."""
    parse_rules(layer_bits)
    if target_bpw is not None:
        checks.refuse(not layer_bits, BUDGET_AND_RULES)
        checks.refuse(isinstance(target_bpw, (int, float)) and not isinstance(target_bpw, bool) and target_bpw > 0,
                      BAD_BUDGET, target_bpw)


def _fewest_bits(units):
    return sum(min(unit_bits(kind, shape, *c) for c in candidates(kind)) for _, kind, shape in units)


def check_budget(units, target_bpw):
    """Refuses a budget below what the units [(name, kind, shape)] take at
    their fewest bits."""
    weights = sum(unit_weights(kind, shape) for _, kind, shape in units)
    checks.refuse(_fewest_bits(units) <= target_bpw * weights, BELOW_BUDGET, target_bpw,
                  _fewest_bits(units) / weights)


def _hull(options):
    """The lower convex hull of [(bits, error, widths)], by increasing bits."""
    points = []
    for option in sorted(options, key=lambda o: (o[0], o[1])):
        if points and option[1] >= points[-1][1]:
            continue  # more bits for no less error
        while len(points) >= 2:
            (b1, e1, _), (b2, e2, _) = points[-2], points[-1]
            # drop the middle point if it lies on or above the line from b1 to the new one
            if (e2 - e1) * (option[0] - b1) >= (option[1] - e1) * (b2 - b1):
                points.pop()
            else:
                break
        points.append(option)
    return points


def choose(units, errors, target_bpw):
    """{name: (bits, bits2)} for the units [(name, kind, shape)] at most
    ``target_bpw`` bits per weight in all, ``errors[name][(bits, bits2)]``
    their measured relative output errors: every unit starts at its fewest
    bits, then the hull step that lowers the sum of errors most per bit
    spent is taken while it fits (ties: the unit first in the plan)."""
    check_budget(units, target_bpw)
    weights = sum(unit_weights(kind, shape) for _, kind, shape in units)
    budget = target_bpw * weights
    hulls, at = {}, {}
    for name, kind, shape in units:
        hulls[name] = _hull([(unit_bits(kind, shape, *c), errors[name][c], c) for c in candidates(kind)])
        at[name] = 0
    spent = sum(hulls[name][0][0] for name, _, _ in units)
    while True:
        best = None
        for name, _, _ in units:
            hull, i = hulls[name], at[name]
            if i + 1 < len(hull) and spent + hull[i + 1][0] - hull[i][0] <= budget:
                gain = (hull[i][1] - hull[i + 1][1]) / (hull[i + 1][0] - hull[i][0])
                if best is None or gain > best[0]:
                    best = (gain, name)
        if best is None:
            break
        name = best[1]
        spent += hulls[name][at[name] + 1][0] - hulls[name][at[name]][0]
        at[name] += 1
    return {name: hulls[name][at[name]][2] for name, _, _ in units}
