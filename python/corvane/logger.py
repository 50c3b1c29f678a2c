"""The package logger ``logger`` (a standard ``logging.Logger`` named "corvane").

It formats its messages %-style with the arguments given; where the records go is the
host's logging configuration (the package adds only a ``NullHandler``).
"""

import logging

logger = logging.getLogger("corvane")
logger.addHandler(logging.NullHandler())
