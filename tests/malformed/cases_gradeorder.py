"""Malformed inputs of corvane.analysis.gradeorder."""
import numpy as np
import pandas as pd

from corvane.analysis.gradeorder import credit_sector_score

from . import Case

LABELS = [
    ("None", None), ("NaN", np.nan), ("NumPy NaN", np.float64("nan")), ("pd.NA", pd.NA), ("NaT", pd.NaT),
    ("empty text", ""), ("a lone surrogate", "AA\ud800+"), ("a NUL character", "A\x00A"),
    ("a million letters", "A" * 1_000_000), ("emoji", "AAA\U0001F600"), ("bytes", b"AAA"), ("a number", 3),
    ("a list", ["AAA"]), ("a dict", {"AAA": 1}), ("infinity", float("inf")), ("True", True),
]


def cases(rng):
    for label, value in LABELS:
        yield Case("credit_sector_score(%s)" % label, credit_sector_score, (value,))
    yield Case("credit_sector_score(r=...)", credit_sector_score, (), {"r": "AAA", "x": 1})
