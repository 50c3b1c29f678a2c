import io
import warnings

import pytest

from corvane.analysis.context import analysis_context


def test_registration_keeps_the_function_itself():
    def brinson_analysis(daily_weights, daily_returns, benchmark_info, analysis_id=None):
        return "ran"

    decorated = analysis_context.analysis_func(4, "brinson")(brinson_analysis)
    assert decorated is brinson_analysis
    assert analysis_context.registered("brinson") is brinson_analysis


@pytest.mark.parametrize("open_scope", [
    lambda: analysis_context.do(4, name="bond_factor_analysis", analysis_id=None),
    lambda: analysis_context.do(progress_count=4, name="bond_factor_analysis"),
    lambda: analysis_context.do("bond_factor_analysis", 4),
])
def test_scope_forms_truthiness_and_steps(open_scope):
    assert not analysis_context
    with open_scope() as scope:
        assert analysis_context
        analysis_context.report_progress("组合分析")
        analysis_context.report_progress("基准分析")
    assert not analysis_context
    assert scope.count == 4 and scope.name == "bond_factor_analysis"
    assert scope.steps == ["组合分析", "基准分析"]


def test_scope_lets_exceptions_through_and_closes():
    with pytest.raises(ZeroDivisionError):
        with analysis_context.do(4, name="x"):
            1 / 0
    assert not analysis_context


class _Tty(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self._tty = tty

    def isatty(self):
        return self._tty


@pytest.mark.parametrize("tty", [True, False])
def test_progress_bar_only_on_a_terminal(monkeypatch, tty):
    err = _Tty(tty)
    monkeypatch.setattr("sys.stderr", err)
    with analysis_context.do(2, name="brinson"):
        analysis_context.report_progress("BRINSON ANALYSIS")
    text = err.getvalue()
    if tty:
        assert "[##########----------] 1/2 BRINSON ANALYSIS" in text
    else:
        assert text == ""


def test_store_is_per_analysis_and_works_outside_scopes():
    assert analysis_context.get_data("bookyield") is None
    analysis_context.set_data("bookyield", "anonymous")
    with analysis_context.analysis("A"):
        assert analysis_context.get_data("bookyield") is None
        analysis_context.set_data("bookyield", "a")
        with analysis_context.do(4, name="brinson", analysis_id="B"):
            assert analysis_context.get_data("bookyield") is None
            analysis_context.set_data("gainsplit", [1])
        assert analysis_context.get_data("bookyield") == "a"    # back to A after the scope
    assert analysis_context.get_data("bookyield") == "anonymous"
    assert analysis_context.get_data("gainsplit", analysis_id="B") == [1]
    analysis_context.reset()
    assert analysis_context.get_data("bookyield") is None


def test_logger_has_warn_without_deprecation(caplog):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with caplog.at_level("DEBUG", logger="corvane.analysis"):
            analysis_context.logger.warn("no valuation at date 2024-01-02")
            analysis_context.logger.warning("w")
            analysis_context.logger.info("i")
            analysis_context.logger.debug("d")
    assert [r.levelname for r in caplog.records] == ["WARNING", "WARNING", "INFO", "DEBUG"]


def test_data_without_host_selection_live_until_the_outermost_scope_closes():
    analysis_context.set_data("bookyield", "built before the scope")
    with analysis_context.do(4, name="outer", analysis_id="x"):
        analysis_context.set_data("gainsplit", "x's")
        with analysis_context.do(2, name="inner"):
            assert analysis_context.get_data("gainsplit") == "x's"
        assert analysis_context.get_data("gainsplit") == "x's"      # an inner scope drops nothing
    assert analysis_context.get_data("bookyield") is None
    assert analysis_context.get_data("gainsplit", analysis_id="x") is None

    # A host-selected analysis keeps its store across scopes, as before.
    with analysis_context.analysis("host"):
        analysis_context.set_data("bookyield", "kept")
        with analysis_context.do(4, name="model", analysis_id="host"):
            analysis_context.set_data("gainsplit", "kept too")
    assert analysis_context.get_data("bookyield", analysis_id="host") == "kept"
    assert analysis_context.get_data("gainsplit", analysis_id="host") == "kept too"
    with analysis_context.do(1, name="later"):
        pass
    assert analysis_context.get_data("bookyield", analysis_id="host") == "kept"


@pytest.mark.parametrize("fail", [False, True])
def test_closing_scope_completes_or_clears_its_bar(monkeypatch, fail):
    err = _Tty(True)
    monkeypatch.setattr("sys.stderr", err)
    with pytest.raises(ZeroDivisionError) if fail else warnings.catch_warnings():
        with analysis_context.do(4, name="brinson"):
            analysis_context.report_progress("BRINSON ANALYSIS")
            if fail:
                1 / 0
    last = err.getvalue().split("\r")[-1]
    if fail:
        assert last == ""                                            # the line is blanked
        assert err.getvalue().split("\r")[-2].strip() == ""
    else:
        assert last.startswith("[brinson] [####################] 4/4") and last.endswith("\n")
