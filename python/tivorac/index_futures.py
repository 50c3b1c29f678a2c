"""Later-expiry index futures of the sample market.

Each of the stock indexes "000300.XSHG" and "000905.XSHG" gets a second contract that
expires three months after the sample market's first one ("IF<yymm>" / "IC<yymm>", see
``notes["later_index_futures"]``), so that a portfolio can hold two futures on one index.
A contract's close is the index close times (1 + basis), the basis following its own
deterministic path (a premium on "000300.XSHG", a discount on "000905.XSHG", both
narrowing towards expiry with a small monthly wave).  No random numbers are drawn, so the
other tables of the market do not change.
"""

import numpy as np
import pandas as pd

# (prefix, index id, variety, basis at the start, basis at the end, wave amplitude)
LATER_CONTRACTS = [
    ("IF", "000300.XSHG", "沪深300股指", 0.0100, 0.0030, 0.0010),
    ("IC", "000905.XSHG", "中证500股指", -0.0120, -0.0040, 0.0015),
]


def later_contract(first_contract: str) -> str:
    """The "yymm" code three months after the first contract's."""
    expiry = pd.Timestamp("20%s-%s-01" % (first_contract[:2], first_contract[2:])) + pd.DateOffset(months=3)
    return expiry.strftime("%y%m")


def basis_path(days: int, start: float, end: float, wave: float) -> np.ndarray:
    """Basis per exchange day: a straight line from ``start`` to ``end`` plus a 21-day wave."""
    t = np.arange(days)
    return np.linspace(start, end, days) + wave * np.sin(2.0 * np.pi * t / 21.0)


def add_later_index_futures(builder) -> None:
    """Adds the later-expiry contracts to a market builder (instruments and quotes)."""
    xd = builder.xdays
    code = later_contract(builder.contract)
    added = {}
    for prefix, index_id, variety, start, end, wave in LATER_CONTRACTS:
        fid = prefix + code
        close = builder.index_close[index_id].reindex(xd).values
        price = close * (1.0 + basis_path(len(xd), start, end, wave))
        builder.add_instrument(fid, fid, "Future", "futures", "CCFX", industry_name=variety, product="Index",
                               underlying_order_book_id=index_id)
        returns = np.concatenate([[np.nan], price[1:] / price[:-1] - 1])
        builder.add_quotes([fid], xd, price[:, None], returns[:, None])
        builder.futures[fid] = pd.Series(price, index=xd)
        added[fid] = index_id
    builder.notes["later_index_futures"] = added
