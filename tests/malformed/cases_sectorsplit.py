"""Malformed inputs of corvane.analysis.sectorsplit."""
from corvane.analysis.sectorsplit import bhb_attribution, calc_sectorsplit_attribution

from .tables import frame_variants, sector_frames, series_variants, substitutions


def cases(rng):
    args = sector_frames(rng)
    for func in (bhb_attribution, calc_sectorsplit_attribution):
        variants = {k: frame_variants(args[k], rng) for k in range(4)}
        variants.update({k: series_variants(args[k], rng) for k in (4, 5)})
        yield from substitutions(func, args, variants)
