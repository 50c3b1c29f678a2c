"""Stock factor attribution against a multi-factor risk model.

The analysis modules of this package are extension modules of corvane.analysis.
"""
