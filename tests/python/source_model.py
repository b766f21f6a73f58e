"""An independent model of the photon source for the tests: the four results of one emission, then every
combination over the emissions of an expected input, with the noise tags a distribution gives them."""
import itertools
import math
from collections import defaultdict


def emission_probabilities(a, g2, indist, losses):
    t = 1 - losses
    p2 = a * a * g2 / (1 - a * g2 + math.sqrt(1 - 2 * a * g2)) if g2 > 0 else 0.0
    pb = t * t * p2
    pn = (1 - t) * t * p2
    ps = (a - p2) * t + pn
    return {"both": pb, "noise": pn, "signal": ps, "vacuum": 1 - ((ps + pn) + pb), "d": 1 - math.sqrt(indist)}


def emission_results(params, g2_dist):
    """Each way one emission turns out: (probability, photons), a photon being "I" (indistinguishable) or
    "S"/"N" (the distinguishable signal or additional photon)."""
    p = emission_probabilities(*params)
    d, noise = p["d"], "N" if g2_dist else "I"
    out = [(p["vacuum"], ()), (p["signal"] * (1 - d), ("I",)), (p["signal"] * d, ("S",)), (p["noise"], (noise,)),
           (p["both"] * (1 - d), ("I", noise)), (p["both"] * d, ("S", noise))]
    return [(q, photons) for q, photons in out]


def brute_force(params, g2_dist, counts):
    """Probability of each delivered state, keyed by its per-mode tag lists (tags as generate_distribution
    numbers them for a partially distinguishable source)."""
    modes = [mode for mode, k in enumerate(counts) for _ in range(k)]
    results = emission_results(params, g2_dist)
    out = defaultdict(float)
    for combo in itertools.product(results, repeat=len(modes)):
        q = math.prod(r[0] for r in combo)
        tags = [[] for _ in counts]
        for e, (mode, (_, photons)) in enumerate(zip(modes, combo)):
            c1 = e * (2 if g2_dist else 1) + 1
            # A lone distinguishable additional photon takes its emission's first tag, beside a signal photon the
            # second one.
            noise_tag = c1 + 1 if len(photons) == 2 else c1
            for photon in photons:
                tags[mode].append({"I": 0, "S": c1, "N": noise_tag}[photon])
        out[tuple(tuple(sorted(t)) for t in tags)] += q
    return out


def group_key(per_mode_same, per_mode_distinct):
    """Canonical group structure of one input: a lone indistinguishable photon is a distinguishable one."""
    same, distinct = list(per_mode_same), list(per_mode_distinct)
    if sum(same) == 1:
        distinct = [s + d for s, d in zip(same, distinct)]
        same = [0] * len(same)
    return tuple(same), tuple(distinct)


def input_groups(params, g2_dist, counts):
    """The inputs a source delivers for `counts`, each as the sorted tuple of its groups of mutually
    indistinguishable photons (a group: the tuple of its photons' input modes), with probabilities."""
    out = defaultdict(float)
    for tags, q in brute_force(params, g2_dist, counts).items():
        groups = defaultdict(list)
        for mode, mode_tags in enumerate(tags):
            for tag in mode_tags:
                groups[tag].append(mode)
        out[tuple(sorted(tuple(g) for g in groups.values()))] += q
    return out


def permanent(a):
    n = len(a)
    return sum(math.prod(a[i][p[i]] for i in range(n)) for p in itertools.permutations(range(n)))


def group_output(u, modes):
    """Output distribution (tuple of counts) of indistinguishable photons entering `modes` of unitary u."""
    m, n = len(u), len(modes)
    out = {}
    for outs in itertools.combinations_with_replacement(range(m), n):
        amplitude = permanent([[u[o][i] for o in outs] for i in modes])
        counts = tuple(outs.count(k) for k in range(m))
        norm = math.prod(math.factorial(c) for c in counts) * math.prod(
            math.factorial(modes.count(k)) for k in set(modes))
        out[counts] = abs(amplitude) ** 2 / norm
    return out


def source_output(params, g2_dist, counts, u):
    """Output distribution before detection: mutually distinguishable groups evolve independently."""
    m = len(counts)
    out = defaultdict(float)
    for groups, q in input_groups(params, g2_dist, counts).items():
        dist = {tuple([0] * m): q}
        for g in groups:
            step = defaultdict(float)
            for a, pa in dist.items():
                for b, pb in group_output(u, list(g)).items():
                    step[tuple(x + y for x, y in zip(a, b))] += pa * pb
            dist = step
        for state, p in dist.items():
            out[state] += p
    return out
