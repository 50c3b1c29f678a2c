"""Bond cash flows: every bond of the sample market gets its remaining schedule on each
bank trading day of the year from the cash-flow builder of the bond factor analysis; the
report shows the last day, one bond of each planted kind, and counts over all bonds."""
import time

import pandas as pd

import tivorac
from corvane.analysis.bond_factor.attribution import CashFlowBuilder
from corvane.analysis.context import analysis_context

TITLE = "债券现金流"
FIELDS = ["sector1", "coupon_frequency", "coupon_rate", "coupon_method", "value_date", "maturity_date",
          "maturity_year", "initial_maturity_date", "par_value"]
SOURCES = {"initial": "vendor initial", "expected": "vendor expected", "rebuilt": "rebuilt", None: "none"}


def collect(market):
    """The builder's inputs as the daily bond factor attribution prepares them."""
    bonds = list(market.tables["bonds"]["order_book_id"])
    infos = tivorac.bond.get_basic_info(bonds, FIELDS)
    zero = infos["coupon_frequency"] == 0
    infos.loc[zero, "coupon_method"] = "zero_coupon"
    infos.loc[zero & infos["coupon_rate"].isna(), "coupon_rate"] = 0.0
    dates = tivorac.bond.get_trading_dates(tivorac.bond.get_previous_trading_date(market.start), market.end)
    valuation = tivorac.bond.get_valuation(bonds, dates[0], dates[-1])
    return bonds, infos, valuation[~valuation.index.duplicated()], dates


def source_of(row, schedule, regular):
    if not row["rebuild"]:
        return "initial"
    if schedule is None:
        return None
    return "rebuilt" if regular and row["regular"] else "expected"


def run(ctx):
    market = ctx.market
    with analysis_context.do(3, name="bond_cash_flows"):
        start = time.perf_counter()
        bonds, infos, valuation, dates = collect(market)
        analysis_context.report_progress("数据准备")
        built = time.perf_counter()
        builder = CashFlowBuilder(bonds, infos, valuation, dates)
        analysis_context.report_progress("现金流构建")
        looked = time.perf_counter()
        answers = {day: builder.get_cash_flow_at(day) for day in dates}
        analysis_context.report_progress("现金流查询")
        done = time.perf_counter()
    print("  %d bonds x %d bank days: data %.2f s, builder %.2f s, lookups %.2f s"
          % (len(bonds), len(dates), built - start, looked - built, done - looked))

    day = max(builder.bond_information_dict)
    table, cash_flows = builder.bond_information_dict[day], answers[day]
    print("\nLast day %s: one bond of each kind" % day.date())
    rows = []
    for role, bid in market.notes["bonds"].items():
        if bid not in cash_flows:
            rows.append((role, bid, "-", "-", 0, "(not in the day's table)"))
            continue
        schedule, regular = cash_flows[bid]
        left = 0 if schedule is None else len(schedule)
        following = "" if schedule is None else ", ".join(
            "%.3fy %.4f" % (t, a) for t, a in zip(schedule.index[:3], schedule.values[:3]))
        rows.append((role, bid, SOURCES[source_of(table.loc[bid], schedule, regular)], regular, left, following))
    shown = pd.DataFrame(rows, columns=["kind", "bond", "source", "regular", "payments left", "next three (years amount)"])
    with pd.option_context("display.width", 200, "display.max_colwidth", 80, "display.unicode.east_asian_width", True):
        print(shown.to_string(index=False))

    counts = {"bond-days served": 0, "rebuilt": 0, "without schedule": 0}
    for d, mapping in answers.items():
        day_table = builder.bond_information_dict.get(d)
        for bid, (schedule, regular) in mapping.items():
            counts["bond-days served"] += 1
            counts["rebuilt"] += bool(day_table.loc[bid, "rebuild"])
            counts["without schedule"] += schedule is None
    print("\nOver all bonds and days: " + ", ".join("%s %d" % kv for kv in counts.items())
          + "; memo entries %d" % len(CashFlowBuilder.cash_flow_cache))
