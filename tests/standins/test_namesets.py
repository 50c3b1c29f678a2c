import pytest

from corvane.namesets import (AnalysisModel, AssetType, BenchmarkType, BrinsonStandard,
                              MongoCollections, StockFactorModel)

ENUMS = [AssetType, BenchmarkType, BrinsonStandard, AnalysisModel, StockFactorModel,
         MongoCollections]


@pytest.mark.parametrize("enum", ENUMS)
def test_members_are_plain_distinct_texts(enum):
    members = enum.members()
    assert members and all(type(m) is str for m in members)
    assert len(set(members)) == len(members)
    assert all(enum.contains(m) for m in members)
    assert not enum.contains("no such member")
    assert not enum.contains(None) and not enum.contains(1)


def test_values_the_analyses_rely_on():
    assert BenchmarkType.INDEX == "index"
    assert BrinsonStandard.SHENWAN == "sws" and BrinsonStandard.ZHONGXIN == "citcs"
    assert AssetType.chinese(AssetType.CASH) == "现金"
    # a known type beyond the four served ones exercises the "known but unsupported" path
    assert len(BenchmarkType.members()) > 4
    for name in ("BENCHMARK_HOLDING_RETURNS", "BENCHMARK_FACTOR", "BENCHMARK_FACTOR_V2",
                 "BENCHMARK_BOND_FACTOR"):
        assert MongoCollections.contains(getattr(MongoCollections, name))


def test_asset_type_groups_and_chinese_names():
    equity = AssetType.equity()
    assert AssetType.STOCK in equity and AssetType.HK_STOCK in equity
    # the return groups of the virtual holdings must be disjoint
    for other in (AssetType.FUTURES, AssetType.BOND, AssetType.PUBLIC_FUND, AssetType.OPTION,
                  AssetType.CASH, AssetType.CONVERTIBLE):
        assert other not in equity
    names = [AssetType.chinese(m) for m in AssetType.members()]
    assert len(set(names)) == len(names)          # e.g. the bond label is unique
    assert "其他" not in names                     # the catch-all class label stays free
    with pytest.raises(KeyError):
        AssetType.chinese("nonsense")
