"""The sample market's bond valuations, exposures and quotes: every bond priced on every bank
day as the bond factor daily attribution reprices it.

``price_bonds(builder)`` values every bond of ``builder.bond_ids`` on every bank day from its
schedule (``builder.bond_specs[bid]["schedule"]``, payments per 100 of face value):

* yield: the bond's valuation curve at its time to maturity plus a bond-specific random walk
  (one draw of ``builder.rng`` per bond, as before);
* times: whole days to each payment / 366 when the payment falls in a leap year, else / 365;
* discounting: one remaining payment at simple interest, CF / (1 + y t); otherwise
  CF / (1 + y / f)^(t f) with the coupon frequency f, or annual compounding, CF / (1 + y)^t,
  for the bonds whose schedule is irregular (``IRREGULAR_ROLES``);
* an optioned bond's short ``time_to_maturity`` runs to its next exercise date while its price
  is that of its whole schedule: a price to the exercise date would jump on an exercise day
  that passes unexercised, which no daily decomposition explains;
* accrued interest: the interest part of the next payment accrues per calendar day, the day
  included: the whole coupon on the day before a payment, one day's share on the payment day;
  ``accrued_interest_intraday`` is the end-of-day value less one day's share, except after a
  valuation gap holding a payment, where it is set so that the coupon inferred from the accrued
  interest (previous end-of-day accrued + (days - 1) x one day's share - intraday accrued) is
  the interest paid in the gap;
* the quote (``close``) is the dirty price and its ``return`` is (dirty + payments since the
  previous valuation) / previous dirty - 1, so that the holding return read from the
  valuations equals the quote return.
"""

import calendar

import numpy as np
import pandas as pd

from .bond_curves import CURVE_FAMILIES
from .market import KRD_COLUMNS

# Planted bonds whose schedule the cash-flow rebuild reports irregular: priced annually.
IRREGULAR_ROLES = {"off_grid_repayment", "off_grid_repayment_bare", "short_last_coupon", "short_first_coupon"}

_EPOCH = pd.Timestamp("1970-01-01")


def _num(ts) -> int:
    return int((pd.Timestamp(ts) - _EPOCH).days)


def _year_length(day_number: int) -> float:
    year = (_EPOCH + pd.Timedelta(days=int(day_number))).year
    return 366.0 if calendar.isleap(year) else 365.0


def discount_price(times, amounts, y, frequency):
    """ytm price of payments `amounts` due in `times` years: simple for one payment, annual
    compounding without frequency (None), else compounding `frequency` times a year."""
    if len(amounts) == 1:
        return float(amounts[0] / (1.0 + y * times[0]))
    if frequency is None:
        return float((amounts / (1.0 + y) ** times).sum())
    return float((amounts / (1.0 + y / frequency) ** (times * frequency)).sum())


def _principal_parts(terms, pay, amounts, repaid):
    """Principal repaid with each payment: the repayment records, the rest at the last one."""
    by_day = {d: 100.0 * r for d, r in repaid}
    parts = np.array([by_day.get(p, 0.0) for p in pay])
    if len(parts):
        parts[-1] = 100.0 - parts[:-1].sum()
    return parts


def price_bonds(builder) -> None:
    rng, days = builder.rng, builder.bdays
    val_rows, exp_rows = [], []
    closes, rets = {}, {}
    day_num = ((days.values - np.datetime64("1970-01-01")) // np.timedelta64(1, "D")).astype(int)
    march = _num(builder.march)

    for bid in builder.bond_ids:
        s = builder.bond_specs[bid]
        sched = s["schedule"]
        pay = np.array([_num(d) for d, _ in sched])
        amounts = np.array([a for _, a in sched])
        year_len = np.array([_year_length(p) for p in pay])
        idio = np.cumsum(rng.normal(0, 0.00015, len(days)))
        repaid = [(_num(d), r) for d, r in builder.repayments.get(bid, ())]
        principal_part = _principal_parts(s, pay, amounts, repaid)
        interest_part = amounts - principal_part
        exercise = [_num(e) for e in s.get("exercise", ())]
        value_day = _num(s["value_date"])
        frequency = None if s["role"] in IRREGULAR_ROLES else s["freq"]
        f = max(s["freq"], 1)
        dirty_prev, prev, accrued_prev = None, None, None
        for t, (d, dn) in enumerate(zip(days, day_num)):
            rating = s["rating"]
            if s["role"] == "downgraded" and dn >= march:
                rating = "AA"
            name, base = CURVE_FAMILIES[s["fam"]]
            curve = name if s["fam"] not in ("corp", "bank") else "%s(%s)" % (name, rating)
            future = pay > dn
            if not future.any():
                break
            times = (pay[future] - dn) / year_len[future]
            cfs = amounts[future]
            ttm = (pay[future][-1] - dn) / 365.0
            y = builder.curve_rate(curve, d, ttm) + idio[t]
            # an optioned bond's short time to maturity runs to its next exercise date; its price
            # stays that of its whole schedule (an option left unexercised would make a price to
            # the exercise date jump on that day)
            ahead = [e for e in exercise if e > dn]
            short_ttm = (ahead[0] - dn) / 365.0 if ahead else ttm
            dirty = discount_price(times, cfs, y, frequency)
            # exposures of the valuation, from its own discounting
            pv = cfs / (1 + y / f) ** (f * times)
            duration = (times * pv).sum() / pv.sum()
            mod = duration / (1 + y / f)
            conv = (pv * times * (times + 1 / f)).sum() / pv.sum() / (1 + y / f) ** 2
            krd = builder.key_rate_durations(times, pv * times / (1 + y / f) / pv.sum())
            # accrued interest of the running period, the day included
            last = pay[~future].max() if (~future).any() else value_day
            nxt = pay[future][0]
            share = interest_part[future][0] / max(nxt - last, 1)
            accrued = share * (dn - last + 1) if s["freq"] != 0 else 0.0
            intraday = accrued - share if s["freq"] != 0 else 0.0
            principal = 100.0 - principal_part[~future].sum()
            paid = 0.0
            gap = s["role"] == "valuation_gaps" and t in (len(days) // 3, len(days) // 3 + 1)
            if prev is not None:
                between = (pay > prev) & (pay <= dn)
                paid = amounts[between].sum()
                coupon = interest_part[between].sum()
                if between.any() and s["freq"] != 0:
                    n = dn - prev
                    intraday = (accrued_prev + (n - 1) * accrued - coupon) / n
            ret = np.nan if dirty_prev is None else (dirty + paid) / dirty_prev - 1.0
            implied = rating
            if s["role"] == "rating_gaps" and t % 9 == 4:
                implied = np.nan
            cname = curve
            if s["role"] == "no_curve_name" and t == len(days) // 2:
                cname = np.nan
            if not gap:
                val_rows.append((d, bid, y, dirty - accrued, dirty, accrued, intraday, principal,
                                 short_ttm, mod, ttm, implied, cname, y, ttm))
                exp_rows.append((d, bid, *krd, conv, mod))
                closes[(d, bid)] = dirty
                rets[(d, bid)] = ret
                dirty_prev, prev, accrued_prev = dirty, dn, accrued
    builder.bond_valuations = pd.DataFrame(val_rows, columns=[
        "date", "order_book_id", "ytm", "clean_price", "dirty_price_eod", "accrued_interest_eod",
        "accrued_interest_intraday", "residual_principal", "time_to_maturity",
        "modified_duration", "period_of_repayment", "implied_credit_rate", "curve_name",
        "ytm_long", "time_to_maturity_long"])
    builder.bond_exposures = pd.DataFrame(exp_rows, columns=["date", "order_book_id"] + KRD_COLUMNS
                                          + ["effective_convexity", "modified_duration"])
    q = pd.DataFrame({"close": pd.Series(closes, dtype=float), "return": pd.Series(rets, dtype=float)})
    q.index.names = ["date", "order_book_id"]
    builder.quotes.append(q.reset_index())
    builder.bond_returns = q["return"].unstack().reindex(days)
