"""The stand-ins' modules import one another without a circle.

The graph is read from the sources with ``ast``: every ``import`` and ``from ... import``
of a module, also those inside functions (an import put off to call time still ties two
modules into one). A name imported from a package is an edge to the submodule of that
name when there is one, else to the package itself.
"""
import ast
import os

import pytest

SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "python")
PACKAGES = ("corvane", "tivorac")


def module_files(root, packages):
    """Dotted module name -> (file, the package its relative imports start from)."""
    found = {}
    for package in packages:
        for folder, _, files in os.walk(os.path.join(root, package)):
            for file in files:
                if not file.endswith(".py"):
                    continue
                path = os.path.join(folder, file)
                name = os.path.relpath(path, root)[:-3].replace(os.sep, ".")
                if name.endswith(".__init__"):
                    name = name[:-len(".__init__")]
                    found[name] = (path, name)
                else:
                    found[name] = (path, name.rpartition(".")[0])
    return found


def import_graph(root, packages=PACKAGES):
    """Module -> the set of the stand-ins' modules it imports."""
    modules = module_files(root, packages)

    def known(name):
        # the module itself, else the nearest enclosing package that is one of ours
        while name and name not in modules:
            name = name.rpartition(".")[0]
        return name or None

    graph = {}
    for name, (path, package) in modules.items():
        with open(path, encoding="utf-8") as fh:
            tree = ast.parse(fh.read(), filename=path)
        edges = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                edges.update(known(alias.name) for alias in node.names)
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    parts = package.split(".")
                    base = ".".join(parts[:len(parts) - (node.level - 1)])
                    source = base + ("." + node.module if node.module else "")
                else:
                    source = node.module
                for alias in node.names:
                    edges.add(known(source + "." + alias.name) if source + "." + alias.name in modules
                              else known(source))
        edges.discard(None)
        edges.discard(name)
        graph[name] = edges
    return graph


def find_cycle(graph):
    """One circle of imports as a list of modules (the first one again at the end), or None."""
    state, trail = {}, []

    def visit(node):
        state[node] = "open"
        trail.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return trail[trail.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        state[node] = "done"
        trail.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def test_standins_import_without_circles():
    graph = import_graph(SOURCES)
    assert {"tivorac.market", "tivorac.checks", "corvane.marketdata"} <= set(graph)
    assert "tivorac.checks" in graph["tivorac.market"]
    cycle = find_cycle(graph)
    assert cycle is None, "the stand-ins import in a circle: " + " -> ".join(cycle)


@pytest.mark.parametrize("files, circle", [
    ({"a.py": "from . import b\n", "b.py": "from .a import thing\n"}, True),
    # an import put off into a function still closes the circle
    ({"a.py": "import os\nfrom .b import x\n", "b.py": "def f():\n    from . import a\n"}, True),
    # through a subpackage and the package's own __init__
    ({"__init__.py": "from .sub.c import y\n", "sub/__init__.py": "", "sub/c.py": "from .. import z\n"}, True),
    ({"a.py": "import pkg.b\n", "b.py": "import pkg.a as other\n"}, True),
    # one way only: a shared module both import, and the package importing its modules
    ({"__init__.py": "from .a import f\n", "a.py": "from . import b, c\nfrom .c import g\n",
      "b.py": "from .c import g\n", "c.py": "import os\n"}, False),
], ids=["from-import", "deferred", "subpackage", "absolute", "one-way"])
def test_circles_are_found(tmp_path, files, circle):
    for rel, text in dict({"__init__.py": ""}, **files).items():
        path = tmp_path / "pkg" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    assert (find_cycle(import_graph(str(tmp_path), ("pkg",))) is not None) == circle
