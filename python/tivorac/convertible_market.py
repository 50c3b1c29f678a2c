"""Convertible bonds of the sample market beyond the generator's first four.

* ``add_planted_convertibles(builder)``: two more planted convertibles for both sample sizes,
  added by the generator after its other instruments with a random stream of their own, so
  that every other table keeps its values:

  - ``"113002.XSHG"``, a second convertible on ``"600000.XSHG"`` (beside ``"113001.XSHG"``)
    with its own conversion price and closes: two outstanding convertibles of one issuer;
  - ``"110001.XSHG"`` on ``"600001.XSHG"``, without a close on one exchange day inside the
    span (``notes["convertible_close_gap_day"]``).

* ``with_convertible_universe(market, n_convertibles=500)``: a copy of a market with a
  universe of generated convertibles over its A-share stocks (every stock under at least one
  while there are enough of them, some under two; some conversion-price resets and listings
  inside the span), for benchmarks.

A convertible's close follows its stock: the larger of 1.15 times its conversion value
(par / conversion price in force x stock close) and a bond floor near 104, missing before its
listing day.
"""

from typing import List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from .market import Market

PAR = 100.0


def convertible_closes(stock_close: np.ndarray, conversion_price: np.ndarray, floor: np.ndarray,
                       days: pd.DatetimeIndex, listed: pd.Timestamp) -> np.ndarray:
    """Closes over `days` from the stock's closes and the conversion price in force each day."""
    price = np.maximum(PAR / conversion_price * stock_close * 1.15, floor)
    return np.where(days >= listed, price, np.nan)


def prices_in_force(days: pd.DatetimeIndex, resets: Sequence[Tuple[pd.Timestamp, float]]) -> np.ndarray:
    """The conversion price in force on each of `days` under (effective day, price) rows in
    date order (NaN before the first one)."""
    out = np.full(len(days), np.nan)
    for effective, price in resets:
        out[days >= effective] = price
    return out


def _quote_rows(oid: str, days: pd.DatetimeIndex, closes: np.ndarray) -> pd.DataFrame:
    returns = np.concatenate([[np.nan], closes[1:] / closes[:-1] - 1])
    return pd.DataFrame({"date": days, "order_book_id": oid, "close": closes, "return": returns})


# -- the planted pair of the sample market ---------------------------------------------------

def add_planted_convertibles(builder) -> None:
    """Add the shared-stock and close-gap convertibles to a generator's tables."""
    rng = np.random.default_rng([builder.notes["seed"], 12])
    days = builder.xdays
    T = len(days)
    listed = pd.Timestamp(builder.cfg["start"]) - pd.Timedelta(days=400)
    gap_day = days[T // 4]
    planted = [("113002.XSHG", "600000.XSHG", 0.90), ("110001.XSHG", "600001.XSHG", 1.00)]
    rows, prices = [], []
    for cid, sid, moneyness in planted:
        stock = builder.stock_close[sid].to_numpy()
        k = round(float(stock[0]) * moneyness, 2)
        closes = convertible_closes(stock, np.full(T, k), 104.0 + rng.normal(0, 0.3, T), days, listed)
        if cid == "110001.XSHG":
            closes[T // 4] = np.nan
        quotes = _quote_rows(cid, days, closes)
        builder.add_quotes([cid], days, quotes[["close"]].to_numpy(), quotes[["return"]].to_numpy())
        builder.add_instrument(cid, "转债" + cid[:6], "Convertible", "convertible", cid[-4:], listed_date=listed,
                               underlying_order_book_id=sid)
        rows.append((cid, "转债" + cid[:6], sid, PAR, listed))
        prices.append((cid, listed - pd.Timedelta(days=30), k))
    builder.convertibles = pd.concat([builder.convertibles, pd.DataFrame(rows, columns=builder.convertibles.columns)],
                                     ignore_index=True)
    builder.conversion_prices = pd.concat(
        [builder.conversion_prices, pd.DataFrame(prices, columns=builder.conversion_prices.columns)],
        ignore_index=True)
    builder.notes["convertible_close_gap_day"] = gap_day
    builder.notes["conversion_price_reset_day"] = builder.march
    builder.notes["convertible_listing_day"] = days[T // 2]
    builder.notes["convertibles"] = {
        "shared_stock": ["113001.XSHG", "113002.XSHG"], "close_gap": "110001.XSHG", "reset": "127001.XSHE",
        "listed_in_span": "123001.XSHE", "no_conversion_price": "128001.XSHE",
    }


# -- a universe of convertibles for benchmarks ------------------------------------------------

def with_convertible_universe(market: Market, n_convertibles: int = 500, seed: int = 2024,
                              stocks: Optional[List[str]] = None) -> Market:
    """A new market: `market`'s tables plus `n_convertibles` generated convertibles.

    Ids are "18xxxx" with the stock's exchange suffix, listed in ``notes["convertible_universe"]``
    in creation order. About a fifth have a conversion-price reset inside the span and one in
    twenty is listed inside it.
    """
    rng = np.random.default_rng(seed)
    instruments = market.tables["instruments"]
    if stocks is None:
        a_shares = instruments[(instruments["type"] == "CS")
                               & instruments["order_book_id"].str.endswith((".XSHE", ".XSHG"))]
        stocks = list(a_shares["order_book_id"])
    closes = market.quote_matrix("close").reindex(columns=stocks).ffill().bfill()
    days = pd.DatetimeIndex(closes.index)
    T = len(days)
    picks = list(rng.permutation(stocks))[:n_convertibles]
    if n_convertibles > len(picks):  # the rest go to stocks that already have one
        picks += list(rng.choice(stocks, n_convertibles - len(picks), replace=n_convertibles > 2 * len(stocks)))

    long_ago = days[0] - pd.Timedelta(days=400)
    rows, prices, quotes, records = [], [], [], []
    for k, sid in enumerate(picks):
        cid = "%06d.%s" % (180000 + k, sid.split(".")[1])
        stock = closes[sid].to_numpy()
        k0 = round(float(stock[0]) * rng.uniform(0.8, 1.3), 2)
        listed = days[rng.integers(T // 4, T)] if rng.random() < 0.05 else long_ago
        resets = [(long_ago - pd.Timedelta(days=30), k0)]
        if rng.random() < 0.2:
            resets.append((days[rng.integers(1, T)], round(k0 * 0.85, 2)))
        in_force = prices_in_force(days, resets)
        quotes.append(_quote_rows(cid, days, convertible_closes(stock, in_force, 104.0 + rng.normal(0, 0.3, T),
                                                                days, listed)))
        rows.append((cid, "转债" + cid[:6], sid, PAR, listed))
        prices += [(cid, day, price) for day, price in resets]
        records.append({"order_book_id": cid, "symbol": "转债" + cid[:6], "type": "Convertible",
                        "asset_type": "convertible", "exchange": cid[-4:], "listed_date": listed,
                        "underlying_order_book_id": sid})

    tables = dict(market.tables)
    tables["convertibles"] = pd.concat([tables["convertibles"], pd.DataFrame(rows, columns=tables["convertibles"].columns)],
                                       ignore_index=True)
    tables["conversion_prices"] = pd.concat(
        [tables["conversion_prices"], pd.DataFrame(prices, columns=tables["conversion_prices"].columns)],
        ignore_index=True)
    tables["quotes"] = pd.concat([tables["quotes"]] + quotes, ignore_index=True)
    tables["instruments"] = pd.concat([tables["instruments"], pd.DataFrame(records)], ignore_index=True)
    notes = dict(market.notes, convertible_universe=[r[0] for r in rows])
    return Market(tables, description=market.description + " + %d convertibles" % n_convertibles, notes=notes)
