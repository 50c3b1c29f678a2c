"""The market that the data client currently serves (one per process)."""

import threading

_lock = threading.Lock()
_market = None
_sample_cache = {}


def current_market():
    """The market in use; the small sample market, generated on first use, by default."""
    global _market
    if _market is None:
        with _lock:
            if _market is None:
                _market = sample_market("small")
    return _market


def set_market(market):
    global _market
    _market = market


def sample_market(size="small"):
    """The sample market of a size, generated once per process and then reused."""
    from .generator import generate_market

    if size not in _sample_cache:
        _sample_cache[size] = generate_market(size)
    return _sample_cache[size]
