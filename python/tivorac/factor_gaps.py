"""Planted gaps in the risk model's tables of the small sample market.

The factor exposures and factor returns that the generator derives from the stock returns
are complete; the small market then loses, in both model versions:

* one exposure row of an index constituent on one day (``notes["factor_gaps"]["missing_row"]``:
  (stock, day)); the day's return of the stock still comes from its previous exposures;
* the exposure rows of a stock outside "000300.XSHG" (outside every index where the market
  has such a stock) on the first days of the market (``["late_stock"]``: (stock, first day
  with exposures));
* one style cell of an index constituent, set to NaN (``["nan_cell"]``: (stock, day, factor));
* the factor returns of one exchange day (``["no_factor_return_day"]``).

"000001.XSHE" (the placeholder stock of a benchmark without stocks) keeps its exposures on
every day.
"""

from typing import Dict, Tuple

import pandas as pd

PLACEHOLDER = "000001.XSHE"
LATE_DAYS = 5


def plant_factor_gaps(exposures: pd.DataFrame, factor_returns: pd.DataFrame, index_weights: pd.DataFrame,
                      days: pd.DatetimeIndex, notes: Dict[str, object]) -> Tuple[pd.DataFrame, pd.DataFrame]:
    """The two factor tables with the gaps above; the chosen stocks and days go to ``notes``."""
    members = sorted(set(index_weights.loc[index_weights["index_id"] == "000300.XSHG", "order_book_id"])
                     - {PLACEHOLDER})
    stocks = set(exposures["order_book_id"]) - {PLACEHOLDER}
    outside = sorted(stocks - set(index_weights["order_book_id"])) or sorted(stocks - set(members))
    missing_row = (members[0], days[len(days) // 2])
    nan_cell = (members[1], days[10], "size")
    late = (outside[0], days[LATE_DAYS])
    no_return_day = days[20]

    stock, day = exposures["order_book_id"], exposures["date"]
    drop = ((stock == missing_row[0]) & (day == missing_row[1])) | ((stock == late[0]) & (day < late[1]))
    exposures = exposures.loc[~drop].reset_index(drop=True)
    exposures.loc[(exposures["order_book_id"] == nan_cell[0]) & (exposures["date"] == nan_cell[1]), nan_cell[2]] = float("nan")
    factor_returns = factor_returns.loc[factor_returns["date"] != no_return_day].reset_index(drop=True)

    notes["factor_gaps"] = {"missing_row": missing_row, "late_stock": late, "nan_cell": nan_cell,
                            "no_factor_return_day": no_return_day}
    return exposures, factor_returns
