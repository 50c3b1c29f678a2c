"""Bond factor attribution and convertible bond returns.

The analysis modules of this package are extension modules of corvane.analysis.
"""
