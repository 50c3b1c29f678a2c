"""Malformed calls of corvane.analysis.bond_factor.convertible."""
import numpy as np
import pandas as pd

from tests.malformed import Case


def cases(rng):
    from corvane.analysis.bond_factor.convertible import calc_convertible_attribution_terms as f

    day = pd.Timestamp("2024-03-01")
    known = ["113001.XSHG", "127001.XSHE", "123001.XSHE", "128001.XSHE"]
    lists = {
        "no list": None, "a number": 5, "numbers": [1, 2], "one id as text": "113001.XSHG",
        "empty list": [], "unknown ids": ["NO.SUCH"], "an id twice": ["113001.XSHG", "113001.XSHG"],
        "NaN among ids": [np.nan, "113001.XSHG"], "ids as a frame": pd.DataFrame({"id": known}),
        "shuffled ids": list(rng.permutation(known)),
    }
    for label, ids in lists.items():
        yield Case("convertible list: " + label, f, (ids, day))
    dates = {
        "None": None, "NaN": np.nan, "NaT": pd.NaT, "garbage text": "not a date", "a Saturday": "2024-03-02",
        "before the market": "1990-01-02", "after the market": "2030-01-02", "a number": 20240301,
        "an aware timestamp": pd.Timestamp("2024-03-01", tz="Asia/Shanghai"), "a list": [day],
    }
    for label, date in dates.items():
        yield Case("date: " + label, f, (known, date))
