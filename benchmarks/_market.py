"""The realistic sample market with a chosen number of bonds, shared by the bond benchmarks."""
import hashlib
import os
import pickle
import tempfile

import tivorac


def realistic_market(n_bonds):
    """Serve the realistic sample market with `n_bonds` generated bonds (plus the planted cases).

    It is built once and cached in the temporary folder under a digest of the data client's
    sources and the pandas and NumPy versions, so that a changed generator or another pandas
    builds its market afresh instead of reading a stale one.
    """
    import tivorac.generator as generator

    folder = os.path.dirname(generator.__file__)
    digest = hashlib.sha256()
    # a market pickled by one pandas (or NumPy) need not load under another
    import numpy
    import pandas
    digest.update(("pandas %s numpy %s" % (pandas.__version__, numpy.__version__)).encode())
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py"):
            with open(os.path.join(folder, name), "rb") as f:
                digest.update(f.read())
    path = os.path.join(tempfile.gettempdir(), "corvane_bench_market_%d_%s.pkl" % (n_bonds, digest.hexdigest()[:16]))
    if os.path.exists(path):
        with open(path, "rb") as f:
            return tivorac.use_market(pickle.load(f))
    built = generator.generate_market("realistic", n_bonds=n_bonds)
    with open(path + ".tmp%d" % os.getpid(), "wb") as f:
        pickle.dump(built, f)
    os.replace(path + ".tmp%d" % os.getpid(), path)
    return tivorac.use_market(built)
