"""Shared pytest fixtures.

* ``mongo_server`` (session): a throwaway MongoDB wire-compatible server on a free
  loopback port, started on first request and stopped at the end of the session.
* ``mongo_db`` (session): a pymongo database on that server.  A test that requests it runs
  with ``corvane.analysis.cache`` configured on that database (caching on) and with every
  collection of the database dropped beforehand; every other test runs with caching off.
* ``nan_capable_server``: the server, skipping the test when it cannot store NaN (failing it
  when ``CI`` is set).
* ``fresh_cache_db``: caching on a database of its own, dropped afterwards, for tests of
  what a process does the first time it uses a cache collection.
* ``lossy_store``: ``lossy_store(keep, saves=None)`` makes bulk writes acknowledge every
  request but apply only those whose document ``keep(document)`` accepts (in the first
  ``saves`` bulk writes, or in all of them), as a server that does not sync on commit does
  when it is killed and restarted during the write; it answers the list of documents lost.
* ``empty_cash_flow_memo``: the bond cash-flow builder's schedule memo emptied before and
  after the test (a module asks for it in ``pytestmark`` when its tests build schedules).
* autouse: each test starts with a fresh analysis context and the small sample market.
"""

import os
import uuid

import pytest

from mongo_server import MongoServerError, MongoTestServer, available_backends


def pytest_configure(config):
    # pandas 1.5 was released before NumPy 1.25 deprecated functions its own code calls
    # (np.find_common_type, cumproduct, product): NumPy attributes those warnings to the pandas
    # module that calls, so this filter passes them alone. pandas' own deprecations name the
    # caller's module and stay errors (pyproject.toml), as on every other configuration.
    import pandas

    if int(pandas.__version__.split(".")[0]) < 2:
        config.addinivalue_line("filterwarnings", "ignore::DeprecationWarning:pandas.*")


@pytest.fixture(scope="session")
def mongo_server():
    if not available_backends():
        pytest.skip("no MongoDB test server package is installed")
    try:
        # CORVANE_TEST_MONGO_BACKEND picks "nx-27017" or "secantus"; default: whichever is installed
        server = MongoTestServer(os.environ.get("CORVANE_TEST_MONGO_BACKEND", "auto")).start()
    except MongoServerError as exc:
        pytest.fail("could not start the MongoDB test server: %s" % exc)
    yield server
    server.stop()


@pytest.fixture(scope="session")
def mongo_db(mongo_server):
    yield mongo_server.client["corvane_test"]


@pytest.fixture
def nan_capable_server(mongo_server):
    """The test server, which must store NaN and infinite numbers; in CI (``CI`` set) a
    server that cannot fails the test instead of skipping it."""
    if not mongo_server.supports_nan:
        message = "the %s server cannot store NaN or infinite numbers" % mongo_server.backend
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return mongo_server


@pytest.fixture
def fresh_cache_db(mongo_server):
    from corvane.analysis import cache

    name = "corvane_fresh_%s" % uuid.uuid4().hex[:12]
    db = mongo_server.client[name]
    cache.configure(database=db)
    yield db
    cache.reset()
    mongo_server.client.drop_database(name)


@pytest.fixture
def lossy_store(monkeypatch):
    from pymongo.collection import Collection

    def arm(keep, saves=None):
        lost = []
        left = [saves]
        real = Collection.bulk_write

        def bulk_write(self, requests, *args, **kwargs):
            requests = list(requests)
            if left[0] is None or left[0] > 0:
                if left[0] is not None:
                    left[0] -= 1
                lost.extend(r._doc for r in requests if not keep(r._doc))
                requests = [r for r in requests if keep(r._doc)]
            return real(self, requests, *args, **kwargs) if requests else None

        monkeypatch.setattr(Collection, "bulk_write", bulk_write)
        return lost

    return arm


@pytest.fixture
def empty_cash_flow_memo():
    from corvane.analysis.bond_factor import attribution

    attribution.CashFlowBuilder.cash_flow_cache.clear()
    yield
    attribution.CashFlowBuilder.cash_flow_cache.clear()


@pytest.fixture(autouse=True)
def _fresh_state(request):
    import tivorac
    from corvane.analysis import cache
    from corvane.analysis.context import analysis_context

    analysis_context.reset()
    tivorac.use_sample_market("small")
    if "mongo_db" in request.fixturenames:
        db = request.getfixturevalue("mongo_db")
        for name in db.list_collection_names():
            db.drop_collection(name)
        cache.configure(database=db)
    else:
        cache.reset()
    yield
    analysis_context.reset()
    cache.reset()
