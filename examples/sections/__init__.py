"""One module per section of the main job's report.

Each section module defines ``TITLE`` (a one-line heading) and ``run(ctx)``, where ``ctx``
carries the parsed command-line arguments (``ctx.args``), the sample market
(``ctx.market``) and the shared sample portfolio (``ctx.weights``). ``examples/report.py``
runs them in the order of its ``SECTIONS`` list.
"""
