import numpy as np
import pytest

from corvane.analysis import gradeorder
from corvane.analysis.gradeorder import credit_sector_score

RATINGS = [
    ("AAA", 3 * 200000 + 100000 - 3),
    ("AA+", 2 * 200000 + 100 + 100000 - 3),
    ("AA", 2 * 200000 + 100000 - 2),
    ("AA-", 2 * 200000 - 100 + 100000 - 3),
    ("A+", 200000 + 100 + 100000 - 2),
    ("A", 200000 + 100000 - 1),
    ("A-1", 200000 - 100 + 100000 - 3),
    ("BBB", 3 * 20000 + 100000 - 3),
    ("BB+", 2 * 20000 + 100 + 100000 - 3),
    ("CCC", 3 * 2000 + 100000 - 3),
]


@pytest.mark.parametrize(
    "label, score",
    RATINGS
    + [
        ("城投债", 100000 - 3),  # length counts code points, not bytes
        ("城投", 100000 - 2),
        ("金融债-AAA", 3 * 200000 - 100 + 100000 - 7),
        ("", 100000),
        ("aaa", 100000 - 3),
        ("Total", 100000 - 5),
        ("TOTAL", 200000 + 100000 - 5),
        ("汇总", -3), ("total", -3),
        ("其他", -2), ("无评级", -2), ("other", -2),
        ("现金", -1), ("cash", -1),
        (None, 0), (float("nan"), 0), (np.float32("nan"), 0),
    ],
)
def test_scores(label, score):
    assert credit_sector_score(label) == score
    assert type(credit_sector_score(label)) is int


def test_rating_scale_sorts_in_order_and_missing_sits_before_specials():
    labels = [r for r, _ in RATINGS]
    assert sorted(labels, key=credit_sector_score, reverse=True) == labels
    mixed = ["汇总", None, "其他", "城投债", "现金", "AAA"]
    assert sorted(mixed, key=credit_sector_score, reverse=True) == ["AAA", "城投债", None, "现金", "其他", "汇总"]


def test_memo_keeps_the_128_most_recent_labels():
    credit_sector_score.cache_clear()
    for i in range(129):
        credit_sector_score("L%d" % i)
    info = credit_sector_score.cache_info()
    assert (info.maxsize, info.currsize, info.misses) == (128, 128, 129)
    credit_sector_score("L128")
    assert credit_sector_score.cache_info().hits == 1
    credit_sector_score("L0")  # evicted by the 129th label
    assert credit_sector_score.cache_info().misses == 130
    assert credit_sector_score(r="AAA") == 699997
    assert gradeorder.credit_sector_score.__wrapped__.__name__ == "credit_sector_score"


@pytest.mark.parametrize("bad, exc", [(5, TypeError), ([1], TypeError), (2.5, TypeError)])
def test_values_that_are_no_label_fail(bad, exc):
    with pytest.raises(exc):
        credit_sector_score(bad)


def test_lone_surrogate_is_scored_by_code_points():
    assert credit_sector_score("A\udc80") == 200000 + 100000 - 2
