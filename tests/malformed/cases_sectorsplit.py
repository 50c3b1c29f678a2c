"""Malformed inputs of corvane.analysis.sectorsplit."""
import pandas as pd

from corvane.analysis.sectorsplit import bhb_attribution, calc_sectorsplit_attribution

from .tables import frame_variants, series_variants, substitutions


def cases(rng):
    dates = pd.DatetimeIndex(pd.bdate_range("2024-01-02", periods=8), name="date")
    classes = ["银行", "地产", "其他"]

    def frame():
        return pd.DataFrame(rng.uniform(0.0, 0.5, (len(dates), len(classes))), index=dates, columns=classes)

    link = pd.Series(rng.uniform(0.9, 1.1, len(dates)), index=dates)
    args = (frame(), frame() * 0.1, frame(), frame() * 0.1, link, link.copy())
    for func in (bhb_attribution, calc_sectorsplit_attribution):
        variants = {k: frame_variants(args[k], rng) for k in range(4)}
        variants.update({k: series_variants(args[k], rng) for k in (4, 5)})
        yield from substitutions(func, args, variants)
