"""Convertible bond attribution of the sample convertibles on two days of note: the first
trading day of a new listing and the day a conversion-price reset takes effect."""
import time

import pandas as pd

from corvane.analysis.bond_factor.convertible import calc_convertible_attribution_terms

from .common import pct

TITLE = "Convertible bond attribution"

LABELS = {"holding_return": "持有收益", "underlying_return": "正股收益", "premium_return": "溢价收益"}


def report(title, ids, day, symbols):
    start = time.perf_counter()
    terms, previous = calc_convertible_attribution_terms(ids, day)
    elapsed = time.perf_counter() - start
    print("\n%s: %s (previous trading day %s)" % (title, day.date(), previous.name.date()))
    shown = terms[list(LABELS)].applymap(lambda v: pct(v, 2))
    shown.columns = list(LABELS.values())
    shown.insert(0, "名称", [symbols[i] for i in terms.index])
    shown["前收盘"] = previous.reindex(terms.index).map(lambda v: "-" if pd.isna(v) else "%.3f" % v)
    with pd.option_context("display.width", 200, "display.unicode.east_asian_width", True):
        print(shown.to_string())
    print("  (%.1f ms)" % (1e3 * elapsed))


def run(ctx):
    market = ctx.market
    table = market.tables["convertibles"]
    ids = list(table["order_book_id"])
    symbols = dict(zip(table["order_book_id"], table["symbol"]))
    roles = market.notes["convertibles"]
    print("%d convertibles; %s listed on %s, %s reset on %s; %s share a stock; %s has no conversion price"
          % (len(ids), roles["listed_in_span"], market.notes["convertible_listing_day"].date(), roles["reset"],
             market.notes["conversion_price_reset_day"].date(), " and ".join(roles["shared_stock"]),
             roles["no_conversion_price"]))
    print("A new listing is measured from its par value, which stands as its previous close.")
    report("First day of a new listing", ids, market.notes["convertible_listing_day"], symbols)
    report("Conversion-price reset day", ids, market.notes["conversion_price_reset_day"], symbols)
