"""Instrument kinds and asset types."""

from corvane.namesets import AssetType

from ._common import market


def maybe_bond_index(order_book_id) -> bool:
    """True when the id names a bond index."""
    return market().index_kinds().get(order_book_id) == "bond"


def maybe_stock_index(order_book_id) -> bool:
    return market().index_kinds().get(order_book_id) == "stock"


def maybe_bond(order_book_id) -> bool:
    """True when the id names a bond (convertibles are not counted as bonds here)."""
    return order_book_id in market().bond_rows().index


def get_asset_type(order_book_id):
    """The ``AssetType`` of an id, or None for an id the market does not know."""
    m = market()
    rows = m.instrument_rows()
    if order_book_id in rows.index:
        return rows.at[order_book_id, "asset_type"]
    if order_book_id in m.fund_rows().index:
        return AssetType.PUBLIC_FUND
    return None
