"""Enumerations shared by the analysis modules.

Every member is a plain ``str`` class attribute (never a ``str`` subclass such as an Enum
member), so members pass exact-text checks and compare by equality with texts read from
tables, documents and user input.  Each class offers ``members()`` and ``contains(value)``.
"""

from typing import Dict, List


class _TextEnum:
    """Base of the text enumerations: members are the upper-case ``str`` class attributes."""

    @classmethod
    def members(cls) -> List[str]:
        """All member values, in declaration order."""
        seen = []
        for klass in reversed(cls.__mro__):
            for name, value in vars(klass).items():
                if name.isupper() and type(value) is str and value not in seen:
                    seen.append(value)
        return seen

    @classmethod
    def contains(cls, value) -> bool:
        """True when ``value`` equals one of the member values."""
        if not isinstance(value, str):
            return False
        return value in cls.members()


class AssetType(_TextEnum):
    """Asset types carried by the ``asset_type`` level of a holding series."""

    STOCK = "stock"
    HK_STOCK = "hk_stock"
    FUND = "fund"
    PUBLIC_FUND = "public_fund"
    FUTURES = "futures"
    BOND = "bond"
    CONVERTIBLE = "convertible"
    INDEX = "index"
    OPTION = "option"
    CASH = "cash"
    REPO = "repo"
    OTHER = "other"

    _CHINESE: Dict[str, str] = {
        "stock": "股票",
        "hk_stock": "港股",
        "fund": "场内基金",
        "public_fund": "公募基金",
        "futures": "期货",
        "bond": "债券",
        "convertible": "可转债",
        "index": "指数",
        "option": "期权",
        "cash": "现金",
        "repo": "回购",
        "other": "其他资产",
    }

    @classmethod
    def chinese(cls, asset_type) -> str:
        """The Chinese name of an asset type; KeyError for a value that is no member."""
        try:
            return cls._CHINESE[asset_type]
        except (KeyError, TypeError):
            raise KeyError("unknown asset type: %r" % (asset_type,)) from None

    @classmethod
    def equity(cls) -> List[str]:
        """Asset types whose daily returns come from the equity price series.

        Exchange-traded funds (``FUND``) trade like stocks and are priced the same way.
        No type of the futures, bond, public fund, option or cash groups is listed.
        """
        return [cls.STOCK, cls.HK_STOCK, cls.FUND]


class BenchmarkType(_TextEnum):
    """Kinds of benchmark description (the ``"type"`` of a ``benchmark_info``)."""

    INDEX = "index"
    MIXED_INDEX = "mixed_index"
    YIELD_RATE = "yield_rate"
    CASH = "cash"
    # A user-uploaded return series; known to the host but not served by the analyses.
    CUSTOM = "custom"


class BrinsonStandard(_TextEnum):
    """Classification standards of the Brinson industry attribution."""

    SHENWAN = "sws"
    ZHONGXIN = "citcs"
    TRANSACTION_TYPE = "transaction_type"
    ASSET_CLASS = "asset_class"
    BOND_SECTOR1 = "bond_sector1"
    BOND_SECTOR2 = "bond_sector2"
    NATION_ECON = "nation_econ"
    FUTURES_VARIETIES = "futures_varieties"


class AnalysisModel(_TextEnum):
    """Analysis models that the analysis context can run."""

    BRINSON = "brinson"
    GAINSPLIT = "gainsplit"
    STOCK_FACTOR = "stock_factor"
    HEDGING = "hedging"
    YIELD_CURVE = "yield_curve"
    BOND_FACTOR = "bond_factor"
    CONVERTIBLE = "convertible"


class StockFactorModel(_TextEnum):
    """Versions of the stock multi-factor risk model."""

    V1 = "v1"
    V2 = "v2"


class MongoCollections(_TextEnum):
    """Names of the document-store collections of the benchmark caches."""

    BENCHMARK_HOLDING_RETURNS = "benchmark_holding_returns"
    BENCHMARK_FACTOR = "benchmark_factor"
    BENCHMARK_FACTOR_V2 = "benchmark_factor_v2"
    BENCHMARK_BOND_FACTOR = "benchmark_bond_factor"
