"""Main job: an attribution report on the sample market.

For now it shows the attribution primitives on made-up daily series: linking a
portfolio and a benchmark over a period, a class allocation/selection split, and the
sort order of rating labels.
"""
import numpy as np
import pandas as pd

from corvane.analysis.gradeorder import credit_sector_score
from corvane.analysis.linking import linking_coef
from corvane.analysis.sectorsplit import calc_sectorsplit_attribution


def main():
    rng = np.random.default_rng(20240101)
    dates = pd.bdate_range("2024-01-02", periods=60, name="date")
    classes = ["金融", "地产", "科技", "消费"]

    def side(loc):
        weights = pd.DataFrame(rng.dirichlet(np.ones(4), len(dates)), index=dates, columns=classes)
        returns = pd.DataFrame(rng.normal(loc, 0.012, (len(dates), 4)), index=dates, columns=classes)
        return weights, returns, (weights * returns).sum(axis=1)

    pw, pr, p_daily = side(0.0008)
    bw, br, b_daily = side(0.0004)
    zeros = pd.Series(0.0, index=dates)
    kp, kb = linking_coef(p_daily, zeros), linking_coef(b_daily, zeros)

    P, B = (1 + p_daily).prod() - 1, (1 + b_daily).prod() - 1
    print("Period returns: portfolio %.4f%%  benchmark %.4f%%  active %.4f%%" % (100 * P, 100 * B, 100 * (P - B)))
    allocation, selection, weights = calc_sectorsplit_attribution(pw, pr, bw, br, kp, kb)
    table = pd.concat([weights, allocation, selection], axis=1)
    table["active_return"] = table["allocation"] + table["selection"]
    with pd.option_context("display.float_format", "{:.5f}".format, "display.width", 160,
                           "display.max_columns", None):
        print(table)
    print("Allocation + selection = %.6f%% (linked active return %.6f%%)"
          % (100 * table["active_return"].sum(), 100 * (P - B)))
    labels = ["BBB", "其他", "AA+", "汇总", "AAA", "现金", "A-", "AA"]
    print("Rating order:", " > ".join(sorted(labels, key=credit_sector_score, reverse=True)))


if __name__ == "__main__":
    main()
