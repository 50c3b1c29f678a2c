"""The analysis modules' callables show the signatures of the table in tests/signatures.py:
parameter names, kinds, defaults, annotations and return, and the table has a row for every
public callable of the eighteen compiled modules."""
import inspect
import typing
from importlib import metadata

import pytest

import signatures
from corvane.namesets import BenchmarkType, BrinsonStandard


def test_table_covers_the_compiled_modules_and_their_public_callables():
    dist = metadata.distribution("corvane-analysis")
    compiled = sorted(".".join(list(f.parts[:-1]) + [f.name.split(".")[0]])
                      for f in dist.files or [] if f.name.endswith(".so"))
    assert len(compiled) == 18 and sorted(signatures.SIGNATURES) == compiled
    assert signatures.untabled() == []


@pytest.mark.parametrize("module", sorted(signatures.SIGNATURES))
def test_callables_show_the_tables_signatures(module):
    table = signatures.SIGNATURES[module]
    shown = {name: signatures.shown(signatures.lookup(module, name)) for name in table}
    assert shown == {name: signatures.text_of(row) for name, row in table.items()}


def test_annotations_are_the_namesets_values():
    """Where an annotation lists the values of a name set, it lists them all."""
    from corvane.analysis import benchmark, classification

    standard = inspect.signature(classification.classify_by_industry).parameters["standard"].annotation
    assert set(typing.get_args(standard)) == set(BrinsonStandard.members())
    kind = inspect.signature(benchmark.get_benchmark_weights).parameters["benchmark_type"].annotation
    assert typing.get_args(kind) == (BenchmarkType.INDEX, BenchmarkType.MIXED_INDEX)
