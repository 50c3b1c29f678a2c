"""Reference records: plain objects whose attributes are the record's fields."""

import pandas as pd


class Instrument:
    """A reference record; a field the record does not carry is no attribute at all."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        body = ", ".join("%s=%r" % kv for kv in self.__dict__.items())
        return "Instrument(%s)" % body

    def __eq__(self, other):
        return isinstance(other, Instrument) and vars(self) == vars(other)


# Fields that a record carries only when the table holds a value for them.
_OPTIONAL = ("industry_name", "product", "underlying_order_book_id", "de_listed_date")


def make_record(order_book_id, row, drop=("asset_type",)) -> Instrument:
    fields = {"order_book_id": order_book_id}
    for key, value in row.items():
        if key in drop:
            continue
        missing = value is None or (not isinstance(value, str) and pd.isna(value))
        if missing and (key in _OPTIONAL):
            continue
        if missing:
            value = None
        fields[key] = value
    return Instrument(**fields)
