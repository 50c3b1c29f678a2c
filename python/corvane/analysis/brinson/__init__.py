"""Brinson industry attribution.

``analysis`` is the registered Brinson model (an extension module); ``brinson`` holds the
Brinson-Hood-Beebower arithmetic and ``benchstore`` the industry weights and returns of a
benchmark index, both called by ``analysis``.
"""
