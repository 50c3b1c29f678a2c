"""The analysis context: registered analyses, progress scopes, per-analysis data, logger.

``analysis_context`` is the one context object of the process.  ``get_data``/``set_data``
read and write the store of the running analysis: the one a scope opened with
``do(..., analysis_id=...)`` selects, else the anonymous analysis (id None).

How long stored data live depends on who selected the analysis:

* The host selects it with ``with analysis_context.analysis(analysis_id):``.  Every model
  run inside the block shares that analysis's store (the portfolio object is built from the
  first call's arguments; later calls reuse it), and the store lives until ``discard()``,
  ``reset()`` or the end of a block opened with ``discard=True``.
* Without a host selection, data stored by an entry live until its outermost progress
  scope closes (data stored while no scope is open are dropped with the next outermost
  scope that closes).  Repeated top-level calls therefore never see an earlier call's
  portfolio object or decomposition.

Progress: ``do(progress_count, name=..., analysis_id=...)`` opens a scope of
``progress_count`` steps; each ``report_progress(text)`` inside it advances a text bar
written to stderr when stderr is a terminal (nothing is written otherwise).  When the scope
closes, its bar is completed (a normal end) or cleared (an exception), so no half-filled
bar stays in the output.  The context is true while a scope is open.
"""

import logging
import sys
import threading
from contextlib import contextmanager
from typing import Any, Callable, Dict, List, Optional, Set

_log = logging.getLogger("corvane.analysis")


class ContextLogger:
    """The context's logger: the standard logging methods, ``warn`` included."""

    def __init__(self, logger: logging.Logger):
        self._logger = logger

    @property
    def logger(self) -> logging.Logger:
        return self._logger

    def debug(self, msg, *args, **kwargs):
        self._logger.debug(msg, *args, **kwargs)

    def info(self, msg, *args, **kwargs):
        self._logger.info(msg, *args, **kwargs)

    def warning(self, msg, *args, **kwargs):
        self._logger.warning(msg, *args, **kwargs)

    # The bond cash-flow code writes its warnings through ``warn``.
    warn = warning

    def error(self, msg, *args, **kwargs):
        self._logger.error(msg, *args, **kwargs)

    def exception(self, msg, *args, **kwargs):
        self._logger.exception(msg, *args, **kwargs)


class ProgressScope:
    """A progress scope of ``count`` steps, opened and closed by the ``with`` statement."""

    def __init__(self, context: "AnalysisContext", count: int, name: Optional[str],
                 analysis_id: Optional[str]):
        self.context = context
        self.count = max(int(count), 0) if count is not None else 0
        self.name = name
        self.analysis_id = analysis_id
        self.steps: List[str] = []
        self._previous_analysis = None
        self._switched = False
        self._drawn_width = 0

    def __enter__(self):
        ctx = self.context
        with ctx._lock:
            if self.analysis_id is not None:
                self._previous_analysis = ctx._current
                ctx._current = self.analysis_id
                self._switched = True
            ctx._scopes.append(self)
        self._draw("")
        return self

    def __exit__(self, exc_type, exc, tb):
        ctx = self.context
        with ctx._lock:
            if self in ctx._scopes:
                ctx._scopes.remove(self)
            if self._switched:
                ctx._current = self._previous_analysis
            if not ctx._scopes and not ctx._host_selections:
                ctx._drop_transient()
        if ctx._show():
            if exc_type is None:
                # A scope may report fewer steps than it announced: show it as done.
                self._draw("", complete=True)
                sys.stderr.write("\n")
            else:
                sys.stderr.write("\r" + " " * self._drawn_width + "\r")
            sys.stderr.flush()
        return False  # never swallows an exception

    def advance(self, text: str) -> None:
        self.steps.append(text)
        self._draw(text)

    def _draw(self, text: str, complete: bool = False) -> None:
        if not self.context._show():
            return
        width = 20
        done = min(len(self.steps), self.count) if self.count else len(self.steps)
        filled = width if complete else (int(width * done / self.count) if self.count else 0)
        bar = "#" * filled + "-" * (width - filled)
        shown = max(len(self.steps), self.count) if complete else len(self.steps)
        line = "[%s] [%s] %d/%d %s" % (self.name or "analysis", bar, shown, self.count, text)
        # Pad over a longer earlier line, so no tail of it stays visible.
        sys.stderr.write("\r" + line + " " * max(self._drawn_width - len(line), 0))
        self._drawn_width = max(self._drawn_width, len(line))
        sys.stderr.flush()


class AnalysisContext:
    def __init__(self):
        self._lock = threading.RLock()
        self._registry: Dict[str, Dict[str, Any]] = {}
        self._stores: Dict[Optional[str], Dict[str, Any]] = {}
        self._scopes: List[ProgressScope] = []
        self._current: Optional[str] = None
        # Open host selections (``analysis()`` blocks), and the analyses whose data were
        # stored without one: those are dropped when the outermost scope closes.
        self._host_selections = 0
        self._transient: Set[Optional[str]] = set()
        self.logger = ContextLogger(_log)
        # Progress output: None = only when stderr is a terminal; True/False to force.
        self.show_progress: Optional[bool] = None

    # -- registration -----------------------------------------------------------------

    def analysis_func(self, progress_count: int, model: str) -> Callable:
        """Decorator that registers an analysis function under ``model``.

        The decorated function is returned unchanged (same object, name and signature).
        """
        def register(func):
            with self._lock:
                self._registry[model] = {"func": func, "progress_count": progress_count}
            return func
        return register

    def registered(self, model: str) -> Optional[Callable]:
        entry = self._registry.get(model)
        return entry["func"] if entry else None

    def registered_models(self) -> Dict[str, Dict[str, Any]]:
        return dict(self._registry)

    # -- progress ---------------------------------------------------------------------

    def do(self, progress_count=None, name=None, analysis_id=None) -> ProgressScope:
        """A progress scope of ``progress_count`` steps, to be used in a ``with`` statement.

        Called as ``do(4, name="...", analysis_id=...)`` or
        ``do(progress_count=4, name="...")``; a name given first and a count second are
        accepted too.  With an ``analysis_id`` the scope selects that analysis's data store
        while it is open.
        """
        if isinstance(progress_count, str) and (name is None or isinstance(name, int)):
            progress_count, name = name, progress_count
        return ProgressScope(self, progress_count or 0, name, analysis_id)

    def __bool__(self) -> bool:
        """True while a progress scope is open."""
        return bool(self._scopes)

    @property
    def current_scope(self) -> Optional[ProgressScope]:
        return self._scopes[-1] if self._scopes else None

    def report_progress(self, text: str = "") -> None:
        """Advance the innermost open scope by one step; outside a scope it is only logged."""
        scope = self.current_scope
        if scope is None:
            _log.debug("progress outside a scope: %s", text)
            return
        scope.advance(text)

    def _show(self) -> bool:
        if self.show_progress is not None:
            return self.show_progress
        try:
            return sys.stderr.isatty()
        except (AttributeError, ValueError):
            return False

    # -- per-analysis data ------------------------------------------------------------------

    @property
    def analysis_id(self) -> Optional[str]:
        """The id of the running analysis (None: the anonymous analysis)."""
        return self._current

    @contextmanager
    def analysis(self, analysis_id: Optional[str], discard: bool = False):
        """Select ``analysis_id`` as the running analysis for the ``with`` block (the host's
        selection): the models run inside share its store, which outlives the block.

        With ``discard=True`` its stored data are dropped when the block ends.
        """
        with self._lock:
            previous, self._current = self._current, analysis_id
            self._host_selections += 1
        try:
            yield self
        finally:
            with self._lock:
                self._current = previous
                self._host_selections = max(self._host_selections - 1, 0)
                if discard:
                    self._stores.pop(analysis_id, None)
                    self._transient.discard(analysis_id)

    def get_data(self, key: str, analysis_id: Optional[str] = None, default=None):
        """The value stored under ``key`` for the running analysis, or None (``default``)."""
        aid = self._current if analysis_id is None else analysis_id
        return self._stores.get(aid, {}).get(key, default)

    def set_data(self, key: str, value, analysis_id: Optional[str] = None) -> None:
        """Store ``value`` under ``key`` for the running analysis."""
        aid = self._current if analysis_id is None else analysis_id
        with self._lock:
            self._stores.setdefault(aid, {})[key] = value
            if self._host_selections:
                self._transient.discard(aid)
            else:
                self._transient.add(aid)

    def _drop_transient(self) -> None:
        for aid in self._transient:
            self._stores.pop(aid, None)
        self._transient.clear()

    def discard(self, analysis_id: Optional[str] = None) -> None:
        """Drop the stored data of an analysis (the running one by default)."""
        aid = self._current if analysis_id is None else analysis_id
        with self._lock:
            self._stores.pop(aid, None)
            self._transient.discard(aid)

    def reset(self) -> None:
        """Forget stored data, open scopes and the selected analysis (registrations stay)."""
        with self._lock:
            self._stores.clear()
            self._transient.clear()
            self._host_selections = 0
            self._scopes.clear()
            self._current = None
            self.show_progress = None


analysis_context = AnalysisContext()
