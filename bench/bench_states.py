"""Text forms of states: reading annotations and ket texts.   run: python bench/bench_states.py

No peer reads these texts; the figure of record is the cost of one call, which must stay in microseconds
(the annotation pattern is compiled once per process, not per call).
"""
from functools import partial

from _common import best_time

import corvalith as cz

CASES = [
    ("Annotation", cz.Annotation, "lambda:625.2"),
    ("Annotation", cz.Annotation, "P:H,lambda:625.2,b:1+2j"),
    ("ParsedBasicState", cz.ParsedBasicState, "|1,0,2>"),
    ("ParsedBasicState", cz.ParsedBasicState, "|{0},0,2{1}>"),
    ("ParsedBasicState", cz.ParsedBasicState, "|0,{lambda:625.2},{lambda:625.3}>"),
]

print(f"{'call':<52} {'corvalith':>10}")
for name, ctor, text in CASES:
    ctor(text)  # first call compiles the pattern
    seconds = best_time(partial(ctor, text), repeat=5, number=20000)
    print(f"{name + '(' + repr(text) + ')':<52} {seconds * 1e6:>8.2f}us")
