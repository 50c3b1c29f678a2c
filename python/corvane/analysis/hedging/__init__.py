"""Hedging attribution of portfolios holding linear derivatives.

The analysis modules of this package are extension modules of corvane.analysis.
"""
