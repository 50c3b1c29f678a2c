"""Convertible bond attribution of the market's convertibles on two days of note, found in
the data: the first trading day of a listing inside the market's span and the day a new
conversion price takes effect."""
import pandas as pd

import tivorac
from corvane.analysis.bond_factor.convertible import calc_convertible_attribution_terms

from .common import format_table, num, pct, wrap

TITLE = "Convertible bond attribution"

TERMS = ["holding_return", "underlying_return", "premium_return"]


def days_of_note(market):
    """(title, day) of the report's days: the first trading day of the latest listing inside
    the span, and the latest day inside the span on which a convertible's conversion price
    changes (a price that replaces an earlier one)."""
    table, prices = market.tables["convertibles"], market.tables["conversion_prices"]
    inside = lambda day: pd.notna(day) and market.start < day <= market.end  # noqa: E731
    days = []
    listed = [(d, i) for d, i in zip(table["listed_date"], table["order_book_id"]) if inside(d)]
    if listed:
        day, bond = max(listed)
        days.append(("First trading day of %s" % bond, tivorac.get_next_trading_date(day - pd.Timedelta(days=1))))
    resets = [(d, i) for i, group in prices.sort_values("effective_date").groupby("order_book_id")
              for d in group["effective_date"].iloc[1:] if inside(d)]
    if resets:
        day, bond = max(resets)
        days.append(("Conversion price reset of %s" % bond,
                     tivorac.get_next_trading_date(day - pd.Timedelta(days=1))))
    return days


def report(checks, title, ids, day, symbols):
    terms, previous = calc_convertible_attribution_terms(ids, day)
    print()
    for line in wrap("%s: %s (previous trading day %s)" % (title, day.date(), previous.name.date())):
        print(line)
    rows = []
    for bond, r in terms.iterrows():
        rows.append([bond, symbols.get(bond, "")] + [pct(r[t]) for t in TERMS]
                    + [num(previous.get(bond))])
        if pd.notna(r["underlying_return"]) and pd.notna(r["premium_return"]):
            checks.add("holding_return of %s on %s" % (bond, day.date()), r["holding_return"],
                       TERMS[1:], [r["underlying_return"], r["premium_return"]])
    for line in format_table(["bond", "name", "holding", "underlying", "premium", "prev close"], rows,
                             [12, 11, 9, 11, 9, 11]):
        print("  " + line)


def run(ctx):
    checks = ctx.checks(TITLE)
    market = ctx.market
    table = market.tables["convertibles"]
    if table.empty:
        print("The market has no convertible bonds.")
        return
    ids = list(table["order_book_id"])
    symbols = dict(zip(table["order_book_id"], table["symbol"]))
    priced = set(market.tables["conversion_prices"]["order_book_id"])
    shared = table.groupby("stock_code")["order_book_id"].apply(list)
    shared = [" and ".join(group) for group in shared if len(group) > 1]
    notes = ["No portfolio: each of the market's %d convertibles on its own, not the sample portfolio of "
             "the header" % len(ids)]
    if shared:
        notes.append("%s share a stock" % "; ".join(shared))
    unpriced = [i for i in ids if i not in priced]
    if unpriced:
        notes.append("%s %s no conversion price" % (", ".join(unpriced), "has" if len(unpriced) == 1 else "have"))
    for line in wrap("; ".join(notes) + ". A new listing is measured from its par value, which stands as "
                     "its previous close; holding_return = underlying_return + premium_return where the "
                     "bond has a conversion price."):
        print(line)
    days = days_of_note(market)
    if not days:
        print("The market's span holds no listing and no new conversion price.")
    for title, day in days:
        report(checks, title, ids, day, symbols)
    print()
    for line in checks.lines():
        print(line)
