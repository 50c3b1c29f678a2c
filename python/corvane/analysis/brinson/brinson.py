"""Brinson-Hood-Beebower attribution of industry class frames, linked over the period."""

import numpy as np
import pandas as pd

TRADING_DAYS_PER_YEAR = 252


def _on_grid(frame, dates, industries):
    values = frame.reindex(index=dates, columns=industries).to_numpy(dtype="float64", copy=True)
    values[np.isnan(values)] = 0.0
    return values


def _coefficients(linking, dates):
    if linking is None:
        return np.ones(len(dates))
    values = pd.Series(linking).reindex(dates).to_numpy(dtype="float64", copy=True)
    values[np.isnan(values)] = 0.0
    return values


def brinson_attribution(p_industry_weights, p_industry_returns, b_industry_weights, b_industry_returns,
                        portfolio_linking=None, benchmark_linking=None):
    """Brinson-Hood-Beebower allocation and selection per industry, with two risk figures.

    The four class frames are (dates x industries) tables: the portfolio's and the
    benchmark's industry weights and weight-averaged industry returns.  They are put on
    the sorted union of their dates and on the industries of the portfolio followed by
    those only the benchmark has; a weight or return a side lacks counts as 0 (a side
    that does not hold an industry has no return in it).  ``portfolio_linking`` and
    ``benchmark_linking`` are the sides' linking coefficients by date (each side linked
    alone); without them every coefficient is 1 (plain sums), and a date without a
    coefficient adds nothing.

    Per date t and industry j, with kp, kb the two sides' coefficients:

    * allocation  A = (wp - wb) * rb * kb
    * selection   S = wp * (rp * kp - rb * kb)   (the interaction is part of the selection)

    Summed over the dates they give the industry's linked allocation and selection; summed
    over the industries as well, they give the linked holding return of the portfolio
    minus that of the benchmark.

    Risk figures (annualised with 252 days; NaN with fewer than two dates):

    * ``allocation_risk``: the industry's contribution, through its daily allocation effect
      (wp - wb) * rb, to the tracking error of the daily active holding return
      a = sum over industries of (wp * rp - wb * rb): cov(A_j, a) / std(a);
    * ``selection_risk``: the same for the daily selection effect wp * (rp - rb).

    The contributions of all industries add up to the tracking error (``tracking_error``);
    a period without any active return variation has contributions 0.

    Returns a dictionary of Series indexed by industry ("industry"): "allocation",
    "selection", "p_industry_weight" and "b_industry_weight" (mean weights over the
    dates), "allocation_risk", "selection_risk"; and the number "tracking_error".
    """
    dates = p_industry_weights.index.union(b_industry_weights.index)
    if not dates.is_monotonic_increasing:
        dates = dates.sort_values()
    industries = pd.Index(list(dict.fromkeys(list(p_industry_weights.columns) + list(b_industry_weights.columns))),
                          name="industry")

    wp = _on_grid(p_industry_weights, dates, industries)
    rp = _on_grid(p_industry_returns, dates, industries)
    wb = _on_grid(b_industry_weights, dates, industries)
    rb = _on_grid(b_industry_returns, dates, industries)
    kp = _coefficients(portfolio_linking, dates)[:, None]
    kb = _coefficients(benchmark_linking, dates)[:, None]

    allocation = ((wp - wb) * rb * kb).sum(axis=0)
    selection = (wp * (rp * kp - rb * kb)).sum(axis=0)
    n = len(dates)
    p_mean = wp.mean(axis=0) if n else np.full(len(industries), np.nan)
    b_mean = wb.mean(axis=0) if n else np.full(len(industries), np.nan)

    # Risk: Euler contributions of the daily (unlinked) effects to the tracking error.
    daily_allocation = (wp - wb) * rb
    daily_selection = wp * (rp - rb)
    active = daily_allocation.sum(axis=1) + daily_selection.sum(axis=1)
    if n >= 2:
        centred = active - active.mean()
        te_daily = np.sqrt(centred @ centred / (n - 1))
        scale = np.sqrt(TRADING_DAYS_PER_YEAR) / te_daily if te_daily > 0 else 0.0
        allocation_risk = (daily_allocation - daily_allocation.mean(axis=0)).T @ centred / (n - 1) * scale
        selection_risk = (daily_selection - daily_selection.mean(axis=0)).T @ centred / (n - 1) * scale
        tracking_error = te_daily * np.sqrt(TRADING_DAYS_PER_YEAR)
    else:
        allocation_risk = np.full(len(industries), np.nan)
        selection_risk = np.full(len(industries), np.nan)
        tracking_error = np.nan

    def series(values, name):
        return pd.Series(values, index=industries, name=name, dtype="float64")

    return {
        "allocation": series(allocation, "allocation"),
        "selection": series(selection, "selection"),
        "p_industry_weight": series(p_mean, "p_industry_weight"),
        "b_industry_weight": series(b_mean, "b_industry_weight"),
        "allocation_risk": series(allocation_risk, "allocation_risk"),
        "selection_risk": series(selection_risk, "selection_risk"),
        "tracking_error": float(tracking_error),
    }
