"""Valuation of one sample bond over all bank days at once.

The generator prices each bond from its cash-flow schedule at its yield (the valuation
curve of its family and rating at its time to maturity plus a bond-specific deviation).
``price_bond`` does this for every day of the span in whole-array operations; its numbers
are those of a day-by-day loop, sums being taken over the same payments in the same order.
"""

from typing import Dict

import numpy as np

KRD_KEYS = np.asarray([0.25, 0.5, 1.0, 3.0, 5.0, 7.0, 10.0, 30.0])


def gov_rates(ns_b0, ns_b1, ns_b2, tenors, lam=2.0):
    """Treasury yields (Nelson-Siegel) of each day's factors at each day's tenor."""
    x = np.maximum(tenors, 1e-6) / lam
    f1 = (1 - np.exp(-x)) / x
    f2 = f1 - np.exp(-x)
    return ns_b0 + ns_b1 * f1 + ns_b2 * f2


def _suffix_sums(values, first_future):
    """Per row, the sum of the row's entries from its first future payment on."""
    out = np.empty(values.shape[0])
    for k in np.unique(first_future):
        rows = np.flatnonzero(first_future == k)
        out[rows] = np.ascontiguousarray(values[rows, k:]).sum(axis=1)
    return out


def _key_rate_durations(times, contrib, future):
    """Each future payment's duration contribution split between its two nearest key tenors."""
    keys = KRD_KEYS
    t = np.clip(times, keys[0], keys[-1])
    hi = np.clip(np.searchsorted(keys, t), 1, len(keys) - 1)
    lo = hi - 1
    wt = (t - keys[lo]) / (keys[hi] - keys[lo])
    krd = np.zeros((times.shape[0], len(keys)))
    for part, weight in ((lo, 1 - wt), (hi, wt)):
        for j in range(times.shape[1]):
            rows = np.flatnonzero(future[:, j])
            krd[rows, part[rows, j]] += contrib[rows, j] * weight[rows, j]
    return krd


def price_bond(day_num, pay, amounts, *, freq, coupon, value_day, yields_of, repaid=(), reset=None,
               exercise=()) -> Dict[str, np.ndarray]:
    """Valuation of one bond on each day of ``day_num`` (days since 1970-01-01, ascending).

    ``pay``/``amounts``: the payment days and amounts (per 100 of face value), ascending;
    ``yields_of(rows, ttm)``: the bond's yield on the days ``rows`` at the years to maturity
    ``ttm``; ``repaid``: (day, share of face value) repayments; ``reset``: (day, new rate)
    applying after the day; ``exercise``: option exercise days. Days from the first one
    without a payment ahead are not valued: the arrays cover the days before it ("n").
    """
    future_all = pay[None, :] > day_num[:, None]
    alive = future_all.any(axis=1)
    n = int(np.argmin(alive)) if not alive.all() else len(day_num)
    dn = day_num[:n]
    future = future_all[:n]
    first_future = len(pay) - future.sum(axis=1)
    f = max(freq, 1)

    times = (pay[None, :] - dn[:, None]) / 365.0
    ttm = times[:, -1] if n else np.empty(0)
    y = yields_of(np.arange(n), ttm)
    growth = (1 + y / f)
    disc = growth[:, None] ** (-f * times)
    pv = np.where(future, amounts[None, :] * disc, 0.0)
    dirty = _suffix_sums(pv, first_future)

    last = np.where(first_future > 0, pay[np.maximum(first_future - 1, 0)], value_day)
    nxt = pay[np.minimum(first_future, len(pay) - 1)]
    repaid_share = np.zeros(n)
    for day, ratio in repaid:
        repaid_share = repaid_share + np.where(day <= dn, ratio, 0.0)
    principal = 100.0 * (1.0 - repaid_share)
    rate_now = np.full(n, float(coupon))
    if reset is not None:
        rate_now = np.where(dn > reset[0], reset[1], rate_now)
    if freq == 0:
        accrued = np.zeros(n)
    else:
        accrued = principal * rate_now / freq * (dn - last) / np.maximum(nxt - last, 1)

    duration = _suffix_sums(np.where(future, times * pv, 0.0), first_future) / dirty
    modified = duration / growth
    # squared as a day-by-day loop squares a scalar (which can differ from x * x in the last bit)
    growth_squared = np.array([g ** 2 for g in growth], dtype=float)
    convexity = _suffix_sums(np.where(future, pv * times * (times + 1 / f), 0.0), first_future) / dirty / growth_squared
    contrib = np.where(future, pv * times / growth[:, None] / dirty[:, None], 0.0)
    krd = _key_rate_durations(times, contrib, future)

    short_ttm = ttm.copy()
    ahead = np.full(n, np.inf)
    for e in sorted(exercise, reverse=True):
        ahead = np.where(e > dn, e, ahead)
    has_ahead = np.isfinite(ahead)
    short_ttm[has_ahead] = (ahead[has_ahead] - dn[has_ahead]) / 365.0

    return dict(n=n, ytm=y, dirty=dirty, accrued=accrued, principal=principal, rate_now=rate_now,
                ttm=ttm, short_ttm=short_ttm, modified=modified, convexity=convexity, krd=krd)


def payments_between(pay, amounts, previous_day, day):
    """Per day, the payments after ``previous_day`` up to and including ``day`` (0 for NaN)."""
    paid = np.zeros(len(day))
    for p, a in zip(pay, amounts):
        paid = paid + np.where((p > previous_day) & (p <= day), a, 0.0)
    return paid
