"""Malformed-input cases of every public callable, one file per module.

Each ``cases_<module>.py`` in this folder defines ``cases(rng)``, a generator of ``Case``
objects: a call of one public callable with arguments that are wrong in some way (empty or
misshapen tables, missing labels, level codes of -1, NaN where a number is expected, wrong
types, axes that do not match the values). ``rng`` is a seeded ``numpy.random.Generator``;
keep the number of cases per callable bounded (tens, not thousands).

The runner calls every case in a child interpreter and requires that each call returns or
raises a Python exception: the interpreter never dies, no C++ exception text reaches the
message, and the arguments are unchanged afterwards unless the case says the callable
changes them in place by contract (``mutates=True``). A case with ``raises`` must moreover raise
that exception, with a message holding the given text.

Every public callable of tests/signatures.py that takes an argument is the ``func`` of some
case: the callable itself, a ``functools.partial`` or bound method of it, or a wrapper that
names it in its ``case_target`` attribute (``tables.patched`` does).
"""
from dataclasses import dataclass, field
from typing import Any, Callable


@dataclass
class Case:
    label: str                 # what is malformed, for the failure report
    func: Callable[..., Any]   # the public callable
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    mutates: bool = False      # the callable edits its arguments in place by contract
    # the answer the call must give, when the case pins it: (exception class, text the message
    # must contain), checked besides the crash checks
    raises: tuple = None
