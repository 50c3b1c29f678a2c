"""A throwaway MongoDB wire-compatible server for the tests.

``MongoTestServer`` picks a free loopback port, starts a server there as a subprocess
with its data in a temporary directory, waits until ``ping`` answers, and on ``stop()``
terminates it, waits for it and removes the directory.  Use it as a context manager:

    with MongoTestServer() as server:
        client = pymongo.MongoClient(server.uri)

Backends (``backend=``):

``"nx-27017"``  the ``nx-27017`` package (``python -m nx_27017.nx_27017``), backed by
                SQLite.  It stores documents as JSON and refuses NaN and infinite numbers
                ("Invalid JSON document"), so ``supports_nan`` is false.
``"secantus"``  the ``secantusdb`` package (``python -m secantus``), backed by WiredTiger,
                which stores BSON doubles as they are, NaN included.
``"auto"``      (default) secantus when it is installed, else nx-27017.
"""

import importlib.util
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pymongo

BACKENDS = ("nx-27017", "secantus")


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def available_backends():
    found = []
    if importlib.util.find_spec("secantus") is not None:
        found.append("secantus")
    if importlib.util.find_spec("nx_27017") is not None:
        found.append("nx-27017")
    return found


class MongoServerError(RuntimeError):
    pass


class MongoTestServer:
    def __init__(self, backend: str = "auto", startup_timeout: float = 30.0):
        if backend == "auto":
            found = available_backends()
            if not found:
                raise MongoServerError("no MongoDB test server package is installed "
                                       "(pip install nx-27017)")
            backend = found[0]
        if backend not in BACKENDS:
            raise ValueError("unknown backend %r" % (backend,))
        self.backend = backend
        self.startup_timeout = startup_timeout
        self.host = "127.0.0.1"
        self.port = None
        self.process = None
        self.workdir = None
        self.client = None

    @property
    def supports_nan(self) -> bool:
        return self.backend == "secantus"

    @property
    def uri(self) -> str:
        return "mongodb://%s:%d/" % (self.host, self.port)

    def _command(self):
        if self.backend == "nx-27017":
            return [sys.executable, "-m", "nx_27017.nx_27017", "--host", self.host,
                    "-p", str(self.port), "--db", os.path.join(self.workdir, "data.sqlite"),
                    "--log-file", os.path.join(self.workdir, "server.log"),
                    "--pid-file", os.path.join(self.workdir, "server.pid")]
        return [sys.executable, "-m", "secantus", "--host", self.host, "--port", str(self.port),
                "--standalone", "--storage-path", os.path.join(self.workdir, "data")]

    def start(self) -> "MongoTestServer":
        self.workdir = tempfile.mkdtemp(prefix="corvane-mongo-")
        self.port = _free_port()
        self._stderr = open(os.path.join(self.workdir, "stderr.log"), "wb")
        self.process = subprocess.Popen(self._command(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self._stderr,
                                        cwd=self.workdir)
        self.client = pymongo.MongoClient(self.host, self.port, serverSelectionTimeoutMS=500,
                                          connectTimeoutMS=500, tz_aware=False)
        deadline = time.monotonic() + self.startup_timeout
        while True:
            if self.process.poll() is not None:
                output = self._read_stderr()
                self.stop()
                raise MongoServerError("the %s server exited with code %s:\n%s"
                                       % (self.backend, self.process.returncode, output))
            try:
                self.client.admin.command("ping")
                return self
            except pymongo.errors.PyMongoError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise MongoServerError("the %s server did not answer within %.0f s"
                                           % (self.backend, self.startup_timeout))
                time.sleep(0.1)

    def _read_stderr(self) -> str:
        try:
            with open(os.path.join(self.workdir, "stderr.log"), "rb") as fh:
                return fh.read().decode("utf-8", "replace")[-4000:]
        except OSError:
            return ""

    def stop(self) -> None:
        if self.client is not None:
            self.client.close()
            self.client = None
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        if getattr(self, "_stderr", None) is not None:
            self._stderr.close()
            self._stderr = None
        if self.workdir is not None:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def unique_day_index(collection) -> bool:
    """Whether the collection has a unique index on ("order_book_id", "date"), whatever the
    server names it."""
    return any(index.get("unique") and list(index["key"]) == [("order_book_id", 1), ("date", 1)]
               for index in collection.index_information().values())
