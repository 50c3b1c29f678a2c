"""The signatures of the analysis modules' callables, the one table the tests read.

``SIGNATURES`` maps each of the eighteen compiled modules to its callables: every public one
(functions, classes by their constructor, public methods as ``Class.method``) and the few
private ones whose parameters the tests pin down. A row holds what ``inspect.signature``
shows, piece by piece: the parameters (name, annotation, default; "/" and "*" markers as
inspect writes them), then the return as "-> ...". Annotations are written as inspect writes
them, with the pandas classes and the result layouts by their short names (``SHORT_NAMES``).

tests/test_signatures.py compares the rows with the installed modules and requires a row for
every public callable; tests/test_stubs.py requires each module's stub to show the same rows;
the malformed-input crash test (tests/test_malformed_inputs.py) requires cases for every public
row that takes an argument.
"""
import importlib
import inspect
import types

# Qualified names a signature's text holds, and the short names the table uses for them. The
# compiled modules' callables name pandas' classes by their public path on every pandas; a
# signature read from a stub names them as inspect writes the class, which is where the pandas
# in use defines it (pandas.core.series.Series before pandas 3, pandas.Series since).
PANDAS_CLASSES = [
    ("pandas.core.series.Series", "Series"),
    ("pandas.core.frame.DataFrame", "DataFrame"),
    ("pandas.core.indexes.datetimes.DatetimeIndex", "DatetimeIndex"),
    ("pandas._libs.tslibs.timestamps.Timestamp", "Timestamp"),
]
SHORT_NAMES = PANDAS_CLASSES + [("pandas." + short, short) for _, short in PANDAS_CLASSES] + [
    ("corvane.analysis._typing.", ""),
]

SIGNATURES = {
    "corvane.analysis.benchmark": {
        "get_benchmark_daily_return": (
            "benchmark_type: Literal['index', 'mixed_index', 'yield_rate', 'cash']",
            "benchmark_detail: Union[str, Mapping[str, float], float]",
            "dates: DatetimeIndex",
            "-> Series",
        ),
        "_get_index_returns": ("benchmark_detail", "dates"),
        "get_yield_daily_returns": ("benchmark_detail: str", "dates: DatetimeIndex", "-> Series"),
        "get_benchmark_daily_holding_return": (
            "benchmark_type: Literal['index', 'mixed_index', 'yield_rate', 'cash']",
            "benchmark_detail: Union[str, Mapping[str, float], float]",
            "dates: DatetimeIndex",
            "-> Series",
        ),
        "get_index_weights": ("order_book_id: str", "dates: DatetimeIndex", "-> Series"),
        "get_benchmark_weights": (
            "benchmark_type: Literal['index', 'mixed_index']",
            "benchmark_detail: Union[str, Mapping[str, float], float]",
            "dates: DatetimeIndex",
            "-> Series",
        ),
        "get_index_holding_return": ("order_book_id: str", "dates: DatetimeIndex", "-> Series"),
        "_construct_cache": (),
        "mongodb_cache_decorator": (
            "user_func: Callable[[str, List[Timestamp]], Series]",
            "-> Callable[[str, List[Timestamp]], Series]",
        ),
    },
    "corvane.analysis.bond_factor.attribution": {
        "profile": ("func: Callable[..., Any]", "-> Callable[..., Any]"),
        "multiperiod_bond_factor_attribution": (
            "daily_weights: Optional[Series]",
            "daily_returns: Series",
            "benchmark: Optional[str]",
            "leverage_ratio: Union[float, Series, NoneType] = None",
            "-> BondFactorResult",
        ),
        "daily_holding_factor_attribution": (
            "daily_weights: Series",
            "start_date: Union[str, datetime.date, Timestamp]",
            "end_date: Union[str, datetime.date, Timestamp]",
            "-> Tuple[DataFrame, DataFrame, DataFrame, DataFrame]",
        ),
        "_get_china_bond_valuation": ("bond_list", "start_date", "end_date"),
        "daily_bond_factor_attribution_terms": (
            "bond_list: List[str]",
            "start_date: Union[str, datetime.date, Timestamp]",
            "end_date: Union[str, datetime.date, Timestamp]",
            "-> Tuple[DataFrame, DataFrame, DataFrame]",
        ),
        "collect_data": (
            "bond_list: List[str]",
            "start_date: Union[str, datetime.date, Timestamp]",
            "end_date: Union[str, datetime.date, Timestamp]",
            "chinabond_valuations: DataFrame",
            "-> Tuple[DataFrame, DataFrame, DataFrame, DataFrame, ForwardRef('CashFlowBuilder'), List[Timestamp], "
            "DataFrame, DataFrame]",
        ),
        "calc_daily_holding_returns": ("chinabond_valuations: DataFrame", "-> Tuple[Series, Series, Series]"),
        "ytm_price": ("cash_flow: Series", "ytm: float", "coupon_frequency: float", "-> float"),
        "calc_one_day_attribution_terms": (
            "bond_information: DataFrame",
            "current_gov_curve: Series",
            "current_valuations: DataFrame",
            "current_gov_spot_curve: Series",
            "previous_exposures: DataFrame",
            "previous_valuations: DataFrame",
            "previous_gov_curve: Series",
            "previous_gov_spot_curve: Series",
            "previous_cash_flows: Mapping[str, Tuple[Optional[Series], bool]]",
            "principal_payment: Series",
            "previous_curve_data: DataFrame",
            "-> DataFrame",
        ),
        "calc_daily_attribution_terms": (
            "basic_infos: DataFrame",
            "chinabond_valuations: DataFrame",
            "gov_curves: DataFrame",
            "gov_spot_curves: DataFrame",
            "exposures: DataFrame",
            "cash_flow_builder: 'CashFlowBuilder'",
            "trading_dates: Union[DatetimeIndex, Sequence[Timestamp]]",
            "principal_payments: Series",
            "curve_data: DataFrame",
            "-> DataFrame",
        ),
        "calc_sector_spread_return": (
            "bond_weights: Series",
            "classification_exposures: DataFrame",
            "spread_returns: Series",
            "-> Tuple[DataFrame, DataFrame]",
        ),
        "get_bond_index_attributions": (
            "benchmark: str",
            "start_date: Union[str, datetime.date, Timestamp]",
            "end_date: Union[str, datetime.date, Timestamp]",
            "-> Tuple[DataFrame, DataFrame, DataFrame]",
        ),
        "calc_bond_index_attributions": (
            "benchmark: str",
            "start_date: Union[str, datetime.date, Timestamp]",
            "end_date: Union[str, datetime.date, Timestamp]",
            "-> Tuple[DataFrame, DataFrame, DataFrame]",
        ),
        "save_bond_index_attributions": (
            "collection: Any",
            "benchmark: str",
            "return_terms: DataFrame",
            "sector_weights: DataFrame",
            "sector_spread_returns: DataFrame",
            "-> None",
        ),
        "get_index_attributions_from_cache": (
            "collection: Any",
            "benchmark: str",
            "start_date: Union[str, datetime.date, Timestamp]",
            "end_date: Union[str, datetime.date, Timestamp]",
            "-> Tuple[DataFrame, DataFrame, DataFrame]",
        ),
        "CashFlowBuilder": (
            "bond_list: List[str]",
            "basic_infos: DataFrame",
            "chinabond_valuation: DataFrame",
            "trading_dates: Union[DatetimeIndex, Sequence[Timestamp]]",
            "-> None",
        ),
        "CashFlowBuilder._build_bond_information": (
            "self",
            "date",
            "basic_infos",
            "coupon_rate_adjustment",
            "prepayment_infos",
            "option_infos",
            "initial_cash_flows",
            "chinabond_valuation",
            "chinabond_valuation_long",
        ),
        "CashFlowBuilder._get_cash_flow_at": ("self", "order_book_id", "date", "bond_info"),
        "CashFlowBuilder.get_cash_flow_at": (
            "self",
            "date: Union[str, datetime.date, Timestamp]",
            "-> Mapping[str, Tuple[Optional[Series], bool]]",
        ),
        "collect_option_info": ("bond_list: List[str]", "-> Optional[DataFrame]"),
        "find_future_exec_date": ("option_info: DataFrame", "date: Optional[Timestamp] = None", "-> Series"),
        "get_coupon_rates": (
            "bond_info: Series",
            "coupon_dates: List[Timestamp]",
            "coupon_rate_adjustment: DataFrame",
            "-> Series",
        ),
        "get_chinabond_short_maturity_date": (
            "bond_information: DataFrame",
            "date: Union[str, datetime.date, Timestamp]",
            "-> Series",
        ),
        "cash_flow_tenor_adjustment": (
            "cash_flow: Series",
            "date: Union[str, datetime.date, Timestamp]",
            "-> Series",
        ),
        "calc_cash_flow": (
            "bond_info: Series",
            "bond_prepayment: Optional[DataFrame]",
            "coupon_rate_adjustment: Optional[DataFrame]",
            "-> Tuple[Optional[Series], bool]",
        ),
        "get_classification_exposure": ("china_valuations: DataFrame", "-> DataFrame"),
    },
    "corvane.analysis.bond_factor.convertible": {
        "calc_convertible_attribution_terms": (
            "previous_convertible_list: List[str]",
            "date: Timestamp",
            "-> Tuple[DataFrame, Series]",
        ),
    },
    "corvane.analysis.bookyield": {
        "BookYield": (
            "daily_weights: Series",
            "benchmark_info: BenchmarkInfo",
            "daily_returns: Optional[Series] = None",
            "special_asset_return: Optional[Series] = None",
            "leverage_ratio: Union[float, Series, NoneType] = None",
            "-> None",
        ),
        "get_bookyield_from_context": (
            "daily_weights: Series",
            "benchmark_info: BenchmarkInfo",
            "daily_returns: Optional[Series] = None",
            "special_asset_return: Optional[Series] = None",
            "leverage_ratio: Union[float, Series, NoneType] = None",
            "-> corvane.analysis.bookyield.BookYield",
        ),
        "prepare_virtual_holding": (
            "daily_weights: Series",
            "special_assets_return: Optional[Series] = None",
            "-> DataFrame",
        ),
        "checked_benchmark_info": (
            "benchmark_info: BenchmarkInfo",
            "-> Tuple[str, str, Union[str, Mapping[str, float], float]]",
        ),
    },
    "corvane.analysis.brinson.analysis": {
        "brinson_analysis": (
            "daily_weights: Series",
            "daily_returns: Optional[Series]",
            "benchmark_info: Optional[BenchmarkInfo] = None",
            "leverage_ratio: Union[float, Series, NoneType] = None",
            "analysis_id: Optional[str] = None",
            "standard: Literal['sws', 'citcs', 'transaction_type', 'asset_class', 'bond_sector1', 'bond_sector2', "
            "'nation_econ', 'futures_varieties'] = 'sws'",
            "special_assets_return: Optional[Series] = None",
            "-> BrinsonResult",
        ),
        "_brinson_analysis": ("p_perf: corvane.analysis.bookyield.BookYield", "standard"),
    },
    "corvane.analysis.classification": {
        "TransactionType": (),
        "AssetClass": (),
        "FutureProductType": (),
        "FundType": (),
        "asset_type_2_transaction_type": ("asset_type: Optional[str]", "-> str"),
        "get_asset_cn_name": ("asset_type: str", "-> str"),
        "get_bond_sector": ("order_book_ids: List[str]", "level: Literal[1, 2] = 1", "-> Dict[str, str]"),
        "classify_by_asset_type": (
            "shift_daily_weights: Series",
            "daily_returns: Series",
            "concerned_dates: DatetimeIndex",
            "-> Tuple[DataFrame, DataFrame]",
        ),
        "classify_by_transaction_type": (
            "indv_day_weights: Series",
            "indv_day_returns: Series",
            "concerned_dates: DatetimeIndex",
            "-> Tuple[DataFrame, DataFrame]",
        ),
        "classify_by_industry": (
            "indv_day_weights: Series",
            "indv_day_returns: Series",
            "concerned_dates: DatetimeIndex",
            "standard: Literal['sws', 'citcs', 'transaction_type', 'asset_class', 'bond_sector1', 'bond_sector2', "
            "'nation_econ', 'futures_varieties']",
            "-> Tuple[DataFrame, DataFrame]",
        ),
        "get_asset_class": ("asset_type: str", "order_book_id: str", "-> str"),
        "_industry_from_instruments": ("weights", "returns", "dates", "asset_type", "class_fn"),
        "get_industry_for_nation": ("order_book_ids: Iterable[str]", "-> Dict[str, str]"),
        "get_industry_for_futures": ("order_book_ids: Iterable[str]", "-> Dict[str, str]"),
    },
    "corvane.analysis.gainsplit": {
        "get_benchmark_category_weight_and_rtn": (
            "benchmark_type: Literal['index', 'mixed_index', 'yield_rate', 'cash']",
            "benchmark_detail: Union[str, Mapping[str, float], float]",
            "dates: DatetimeIndex",
            "-> Tuple[DataFrame, DataFrame]",
        ),
        "gainsplit_by_category_of_assets": (
            "shift_daily_weights: Series",
            "daily_returns: Series",
            "b_type: Literal['index', 'mixed_index', 'yield_rate', 'cash']",
            "b_detail: Union[str, Mapping[str, float], float]",
            "p_daily_returns: Series",
            "b_daily_returns: Series",
            "concerned_dates: DatetimeIndex",
            "leverage_ratio: Union[float, Series, NoneType] = None",
            "-> List[SplitNode]",
        ),
        "_gainsplits_by_categories_of_assets": (
            "p_category_weights",
            "p_category_returns",
            "b_category_weights",
            "b_category_returns",
            "p_daily_returns",
            "b_daily_returns",
            "leverage_ratio",
        ),
    },
    "corvane.analysis.gradeorder": {
        "credit_sector_score": ("r: Union[str, float, NoneType]", "-> int"),
    },
    "corvane.analysis.hedging.hedging": {
        "get_linear_derivative_gainsplit": (
            "asset_weight: Series",
            "asset_prices: DataFrame",
            "underlying_prices: DataFrame",
            "derivative_underlying_mapping: Dict[str, str]",
            "-> Tuple[DataFrame, Series, Series]",
        ),
        "get_daily_hedging_attribution": (
            "weights: Series",
            "returns: Series",
            "asset_prices: DataFrame",
            "p_daily_holding_return: Series",
            "underlying_map: Dict[str, str]",
            "lookthru: bool",
            "-> DataFrame",
        ),
    },
    "corvane.analysis.hedging.lookthru": {
        "equity_lookthru": ("weights: Series", "underlying_map: Dict[str, str]", "-> Optional[Series]"),
        "get_derivatives_underlying_index": ("order_book_ids: Iterable[str]", "/", "-> Dict[str, str]"),
    },
    "corvane.analysis.linking": {
        "linking_coef": ("p_returns: Series", "b_returns: Series", "-> Series"),
    },
    "corvane.analysis.sectorsplit": {
        "bhb_attribution": (
            "p_sector_weights: DataFrame",
            "p_sector_returns: DataFrame",
            "b_sector_weights: DataFrame",
            "b_sector_returns: DataFrame",
            "portfolio_linking: Series",
            "benchmark_linking: Series",
            "-> Tuple[DataFrame, DataFrame]",
        ),
        "calc_sectorsplit_attribution": (
            "portfolio_sector_weights: DataFrame",
            "portfolio_sector_returns: DataFrame",
            "benchmark_sector_weights: DataFrame",
            "benchmark_sector_returns: DataFrame",
            "portfolio_linking: Series",
            "benchmark_linking: Series",
            "-> Tuple[Series, Series, DataFrame]",
        ),
    },
    "corvane.analysis.stock_factor.benchstore": {
        "mongodb_cache_decorator": (
            "user_func: Callable[..., Tuple[DataFrame, DataFrame, DataFrame]]",
            "model: Literal['v1', 'v2']",
            "-> Callable[[str, DatetimeIndex], Tuple[DataFrame, DataFrame, DataFrame]]",
        ),
        "get_stock_index_factor_and_rtn": (
            "order_book_id: 'str'",
            "dates: DatetimeIndex",
            "-> Tuple[DataFrame, DataFrame, DataFrame]",
        ),
        "get_stock_index_factor_and_rtn_v2": (
            "order_book_id: 'str'",
            "dates: DatetimeIndex",
            "-> Tuple[DataFrame, DataFrame, DataFrame]",
        ),
    },
    "corvane.analysis.stock_factor.loadwise": {
        "loadwise_attribution": (
            "p_tiltmap: DataFrame",
            "b_tiltmap: DataFrame",
            "p_stock_holding_returns: Series",
            "b_stock_holding_returns: Series",
            "p_holding_returns: Series",
            "b_holding_returns: Series",
            "portfolio_linking: Optional[Series] = None",
            "benchmark_linking: Optional[Series] = None",
            "model: Literal['v1', 'v2'] = 'v1'",
            "-> FactorAttribution",
        ),
    },
    "corvane.analysis.stock_factor.namesets": {},
    "corvane.analysis.stock_factor.risk": {
        "get_risk_free_rate": (
            "start_date: Union[str, datetime.date, Timestamp]",
            "end_date: Union[str, datetime.date, Timestamp]",
            "-> float",
        ),
    },
    "corvane.analysis.stock_factor.tiltmap": {
        "factor_equity_daily_attribution": (
            "stock_weights: Series",
            "stock_returns: Series",
            "dates: DatetimeIndex",
            "model: Literal['v1', 'v2']",
            "-> DailyFactorExposure",
        ),
    },
    "corvane.analysis.yieldpath.yieldpath": {
        "downgrade_fillna": ("chinabond_data: DataFrame", "data_list: List[str]", "-> DataFrame"),
        "get_yield_curve_data": (
            "chinabond_data: DataFrame",
            "trading_dates: Union[DatetimeIndex, Sequence[Timestamp]]",
            "-> Tuple[DataFrame, DataFrame]",
        ),
        "chinabond_data_preprocessing": (
            "bond_list: List[str]",
            "start_date: Union[str, datetime.date, Timestamp]",
            "end_date: Union[str, datetime.date, Timestamp]",
            "-> Tuple[DataFrame, DataFrame, DataFrame]",
        ),
        "calc_attribution_terms": (
            "chinabond_data: DataFrame",
            "yield_curve_df: DataFrame",
            "interest_rate_change_df: DataFrame",
            "-> YieldCurveTerms",
        ),
        "get_individual_bond_report": (
            "portfolio_weight: DataFrame",
            "chinabond_data: DataFrame",
            "implied_credit_rate_df: DataFrame",
            "level_1_sector: Series",
            "-> DataFrame",
        ),
        "get_bonds_sector": ("order_book_ids: Iterable[str]", "-> Series"),
        "calc_portfolio_attribution_terms": (
            "portfolio_weight: DataFrame",
            "-> Tuple[DataFrame, YieldSectorFrames]",
        ),
        "daily_yieldpath_attribution": (
            "portfolio_holding_return: Series",
            "portfolio_attribution_terms: DataFrame",
            "benchmark_holding_return: Series",
            "benchmark_attribution_terms: DataFrame",
            "-> YieldDailyAttribution",
        ),
        "multiperiod_yieldpath_attribution": (
            "portfolio_holding_return: Series",
            "benchmark_holding_return: Series",
            "attribution_terms_dict: YieldDailyAttribution",
            "portfolio_sectorsplit_dict: YieldSectorFrames",
            "benchmark_sectorsplit_dict: YieldSectorFrames",
            "portfolio_linking: Optional[Series] = None",
            "benchmark_linking: Optional[Series] = None",
            "-> Tuple[DataFrame, YieldSpreadAttribution]",
        ),
    },
}


def shorten(text):
    """`text` with the qualified names of ``SHORT_NAMES`` written short."""
    for qualified, short in SHORT_NAMES:
        text = text.replace(qualified, short)
    return text


def text_of(row):
    """The signature text a row stands for, as ``str(inspect.signature(...))`` writes it."""
    params = [p for p in row if not p.startswith("-> ")]
    returns = [p for p in row if p.startswith("-> ")]
    return "(%s)" % ", ".join(params) + "".join(" " + r for r in returns)


def shown(obj):
    """The signature text of `obj` in the table's short names, checked to name pandas' classes
    by their public path."""
    text = str(inspect.signature(obj))
    assert not any(defined in text for defined, _ in PANDAS_CLASSES), text
    return shorten(text)


def is_public(name):
    return not any(part.startswith("_") for part in name.split("."))


def rows(public_only=False):
    """(module, name, signature text) of every row."""
    return [(module, name, text_of(row)) for module, table in SIGNATURES.items() for name, row in table.items()
            if is_public(name) or not public_only]


def lookup(module, name):
    """The callable a row names: a module attribute, or a function in a class's namespace."""
    owner, _, member = name.rpartition(".")
    loaded = importlib.import_module(module)
    found = vars(getattr(loaded, owner))[member] if owner else getattr(loaded, name)
    return found.__func__ if isinstance(found, (staticmethod, classmethod)) else found


def public_callables(module):
    """The public callables `module` defines: its functions and classes, and the methods (not
    the properties) of its classes, as ``name`` or ``Class.method``."""
    found = []
    loaded = importlib.import_module(module)
    for name, value in vars(loaded).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module or not callable(value):
            continue
        found.append(name)
        if isinstance(value, type):
            found += ["%s.%s" % (name, member) for member, attr in vars(value).items()
                      if not member.startswith("_")
                      and isinstance(attr, (types.FunctionType, staticmethod, classmethod))]
    return found


def untabled():
    """The public callables of the modules that have no row."""
    return ["%s.%s" % (module, name) for module in SIGNATURES for name in public_callables(module)
            if name not in SIGNATURES[module]]


def takes_arguments(module, name):
    """Whether a call can pass the callable an argument (a method's self aside)."""
    params = list(inspect.signature(lookup(module, name)).parameters)
    return bool(params[1:] if "." in name and params[:1] == ["self"] else params)


def crash_tested():
    """(module, name) of the public rows the malformed-input cases must call: those that take an
    argument (a class whose constructor takes none, a namespace of labels, has nothing to
    malform)."""
    return [(module, name) for module, name, _ in rows(public_only=True) if takes_arguments(module, name)]
