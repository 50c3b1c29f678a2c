"""Campisi yield-curve attribution of bond portfolios.

The analysis modules of this package are extension modules of corvane.analysis.
"""
