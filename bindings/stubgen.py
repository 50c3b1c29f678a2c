"""Type stubs (.pyi) of the extension modules, written from their real signatures.

Run by the build once every module is linked:

    python bindings/stubgen.py MODULE_LIST OUT_DIR [STAMP] [--standins DIR]

MODULE_LIST is a text file with one ``dotted.module.name=/path/to/module.so`` per line (the
modules of this build); OUT_DIR receives ``<package path>/<name>.pyi`` for each module and a
``py.typed`` marker in each folder that holds one. STAMP is touched once every module got
its stub. The modules are imported from the build tree (the finder below puts them ahead of
any installed copy), so what they import must be importable: pandas, NumPy, SciPy,
python-dateutil and pymongo (build requirements of the project, so an isolated build has
them), and the host package and the data client: an installed host, else the stand-ins in
DIR (the source tree's python/ folder), which are searched after every installed package.
A module that cannot be imported fails the step, naming the module and the cause, and the
build with it: a wheel never ships without a stub.

Every public callable of a module is a plain Python function made by the binding toolkit,
so ``inspect.signature`` gives its parameters, defaults and annotations; classes made by the
toolkit hold such functions, ``property`` and ``functools.cached_property`` members.

Annotations are written out from the objects the signatures carry: typing forms with their
``typing.`` prefix, classes by their shortest public path (``pandas.Series``), each stub
importing what its annotations name. The dictionary layouts (TypedDict classes) that the
modules define live in a module the toolkit makes at run time (``corvane.analysis._typing``),
which has no file; it gets a stub of its own, so type checkers can read the layouts.
"""
import builtins
import functools
import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import inspect
import keyword
import os
import re
import sys
import types
import typing
from typing import Dict, List, Optional, Set

HEADER = "# Generated from the module's signatures at build time; do not edit.\n"

_DOTTED = re.compile(r"\b[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)+")
# Literal defaults a stub may show as they are; any other default becomes "...".
_LITERAL_TYPES = (type(None), bool, int, float, str, bytes)


class BuildTreeFinder(importlib.abc.MetaPathFinder):
    """Finds the modules of this build at their paths in the build tree, ahead of any
    installed copy; a package folder no installed package provides becomes a namespace."""

    def __init__(self, modules: Dict[str, str]):
        self.modules = modules
        self.packages = {name.rsplit(".", 1)[0] for name in modules if "." in name}
        for name in list(self.packages):
            while "." in name:
                name = name.rsplit(".", 1)[0]
                self.packages.add(name)

    def find_spec(self, fullname, path=None, target=None):
        location = self.modules.get(fullname)
        if location is not None:
            loader = importlib.machinery.ExtensionFileLoader(fullname, location)
            return importlib.util.spec_from_file_location(fullname, location, loader=loader)
        return None


class NamespaceFallback(importlib.abc.MetaPathFinder):
    """Last on the meta path: an empty namespace package for a package folder of the build
    that nothing installed provides (a host without that sub-package)."""

    def __init__(self, packages: Set[str]):
        self.packages = packages

    def find_spec(self, fullname, path=None, target=None):
        if fullname in self.packages:
            package = importlib.machinery.ModuleSpec(fullname, None, is_package=True)
            package.submodule_search_locations = []
            return package
        return None


# ---------------------------------------------------------------- annotations
class Writer:
    """Formats annotations and defaults of one module's stub and collects its imports."""

    def __init__(self, module_name: str):
        self.module_name = module_name
        self.imports: Set[str] = set()

    def _class_path(self, cls: type) -> str:
        module, qualname = cls.__module__, cls.__qualname__
        if module == "builtins":
            return qualname
        if module == self.module_name:
            return qualname
        # The shortest public path: pandas.DataFrame rather than pandas.core.frame.DataFrame.
        parts = module.split(".")
        for i in range(1, len(parts) + 1):
            candidate = ".".join(parts[:i])
            try:
                holder = importlib.import_module(candidate)
            except ImportError:
                continue
            if getattr(holder, qualname.split(".")[0], None) is not None and _resolve(holder, qualname) is cls:
                self.imports.add(candidate)
                return candidate + "." + qualname
        self.imports.add(module)
        return module + "." + qualname

    def annotation(self, value) -> str:
        if value is inspect.Parameter.empty:
            return ""
        return self._form(value)

    def _form(self, value) -> str:
        """The text of one annotation, its typing forms written out with the "typing." prefix
        and its classes by their shortest public path, noting the imports it needs."""
        if value is None or value is type(None):
            return "None"
        if value is Ellipsis:
            return "..."
        if isinstance(value, str):  # an annotation given as a text stays a text (quoted)
            return repr(value)
        if isinstance(value, typing.ForwardRef):
            return repr(value.__forward_arg__)
        origin, args = typing.get_origin(value), typing.get_args(value)
        if origin is typing.Union:
            self.imports.add("typing")
            if len(args) == 2 and type(None) in args:
                return "typing.Optional[%s]" % self._form(args[0] if args[1] is type(None) else args[1])
            return "typing.Union[%s]" % ", ".join(self._form(a) for a in args)
        if origin is typing.Literal:
            self.imports.add("typing")
            return "typing.Literal[%s]" % ", ".join(repr(a) for a in args)
        if isinstance(value, types.GenericAlias):  # list[int], dict[str, float]
            return "%s[%s]" % (self._form(origin), ", ".join(self._form(a) for a in args))
        name = getattr(value, "_name", None)
        if origin is not None and name and getattr(value, "__module__", None) == "typing":
            self.imports.add("typing")
            if not args:
                return "typing." + name
            if name == "Callable":
                params, result = args[0], args[-1]
                head = "..." if params is Ellipsis else "[%s]" % ", ".join(self._form(a) for a in params)
                return "typing.Callable[%s, %s]" % (head, self._form(result))
            return "typing.%s[%s]" % (name, ", ".join(self._form(a) for a in args))
        if isinstance(value, type):
            return self._class_path(value)
        # Any other typing form (typing.Any): its repr, importing the modules its names start with.
        text = repr(value) if _is_typing_form(value) else inspect.formatannotation(value)
        for dotted in _DOTTED.findall(text):
            parts = dotted.split(".")
            for i in range(len(parts) - 1, 0, -1):
                candidate = ".".join(parts[:i])
                if candidate in sys.modules:
                    self.imports.add(candidate)
                    break
        return text

    def default(self, value) -> str:
        if isinstance(value, _LITERAL_TYPES) and not (isinstance(value, float) and value != value):
            return repr(value)
        return "..."

    def signature(self, func, drop_first: bool = False) -> str:
        try:
            sig = inspect.signature(func)
        except (TypeError, ValueError):
            return "(*args, **kwargs)"
        parts: List[str] = []
        seen_keyword_only = False
        params = list(sig.parameters.values())
        has_positional_only = any(p.kind is p.POSITIONAL_ONLY for p in params)
        for index, p in enumerate(params):
            if p.kind is p.KEYWORD_ONLY and not seen_keyword_only:
                parts.append("*")
                seen_keyword_only = True
            if p.kind is p.VAR_POSITIONAL:
                seen_keyword_only = True
            text = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
            note = self.annotation(p.annotation)
            if note:
                text += ": " + note
            if p.default is not p.empty:
                text += (" = " if note else "=") + self.default(p.default)
            parts.append(text)
            if has_positional_only and p.kind is p.POSITIONAL_ONLY and (
                    index + 1 == len(params) or params[index + 1].kind is not p.POSITIONAL_ONLY):
                parts.append("/")
        result = "(" + ", ".join(parts) + ")"
        returns = self.annotation(sig.return_annotation)
        return result + (" -> " + returns if returns else "")


def _resolve(holder, qualname):
    value = holder
    for part in qualname.split("."):
        value = getattr(value, part, None)
        if value is None:
            return None
    return value


def _is_function(value) -> bool:
    return isinstance(value, (types.FunctionType, types.BuiltinFunctionType)) or (
        callable(value) and hasattr(value, "__wrapped__") and not isinstance(value, type))


def _type_name(writer: Writer, value) -> str:
    return writer.annotation(type(value))


def _is_typing_form(value) -> bool:
    return getattr(type(value), "__module__", None) == "typing" or isinstance(value, types.GenericAlias)


def module_stub(module: types.ModuleType) -> str:
    """The text of the stub of `module`: its imports, then its names in definition order."""
    name = module.__name__
    writer = Writer(name)
    aliases: List[str] = []   # import x as y / from x import y as z
    body: List[str] = []
    for attr, value in vars(module).items():
        if attr.startswith("__") and attr.endswith("__"):
            continue
        if isinstance(value, types.ModuleType):
            if value.__name__ == attr:
                writer.imports.add(attr)
            else:
                aliases.append("import %s as %s" % (value.__name__, attr))
            continue
        origin = getattr(value, "__module__", None)
        qualname = getattr(value, "__qualname__", "")
        if isinstance(value, type) and origin == name:
            body.extend(class_stub(writer, value))
        elif (isinstance(value, type) or _is_function(value)) and origin != name and _importable(origin, qualname, value):
            aliases.append("from %s import %s as %s" % (origin, qualname, attr))
        elif isinstance(value, type):
            body.append("%s: type" % attr)
        elif _is_function(value):
            body.append("def %s%s: ..." % (attr, writer.signature(value)))
        elif _is_typing_form(value):
            # A type alias: imported from where it is defined, else left open.
            home = _alias_home(attr, value, name)
            if home:
                aliases.append("from %s import %s as %s" % (home, attr, attr))
            else:
                writer.imports.add("typing")
                body.append("%s: typing.Any" % attr)
        else:
            body.append("%s: %s" % (attr, _type_name(writer, value)))
    head = [HEADER.rstrip("\n")]
    if module.__doc__:
        head.append(_docstring(module.__doc__))
    head.extend("import %s" % i for i in sorted(i for i in writer.imports if i not in ("builtins", name)))
    head.extend(sorted(aliases))
    return "\n".join(head + [""] + body) + "\n"


def _alias_home(attr: str, value, module_name: str) -> Optional[str]:
    # typing's own forms (Tuple, Optional, ...) come from typing; any other alias from the
    # first public module that holds it (no private module such as pandas._typing, whose
    # names change between pandas versions)
    if getattr(typing, attr, None) is value:
        return "typing"
    for name, other in sorted(sys.modules.items()):
        if name != module_name and other is not None and getattr(other, attr, None) is value \
                and not any(part.startswith("_") for part in name.split(".")) \
                and not str(getattr(other, "__file__", "")).endswith(".so"):
            return name
    return None


def _docstring(text: str) -> str:
    return '"""' + text.replace("\\", "\\\\").replace('"""', "'''") + '"""'


def _importable(module: Optional[str], qualname: str, value) -> bool:
    if not module or not qualname or "<" in qualname or "." in qualname:
        return False
    try:
        return getattr(importlib.import_module(module), qualname, None) is value
    except ImportError:
        return False


def is_layout(value) -> bool:
    """A dictionary layout: a typing.TypedDict class."""
    return isinstance(value, type) and issubclass(value, dict) and hasattr(value, "__required_keys__")


def layout_modules(packages: Set[str]) -> List[types.ModuleType]:
    """Modules that the extension modules make at run time inside the build's packages to
    hold their dictionary layouts: no file holds them and no importer made them."""
    found = []
    for name, module in sorted(sys.modules.items()):
        if module is None or getattr(module, "__spec__", None) is not None or hasattr(module, "__file__"):
            continue
        if name.rpartition(".")[0] in packages and any(is_layout(v) for v in vars(module).values()):
            found.append(module)
    return found


def layouts_stub(module: types.ModuleType) -> str:
    """The stub of a module of layouts: one TypedDict class per layout, a key the dictionary
    may lack marked NotRequired. Type checkers read the layouts from it; at run time the
    module exists once an analysis module has been imported."""
    writer = Writer(module.__name__)
    writer.imports.add("typing")
    body: List[str] = []
    for attr, value in vars(module).items():
        if attr.startswith("_") or not is_layout(value):
            continue
        fields = []
        for key, value_type in value.__annotations__.items():
            text = writer.annotation(value_type)
            if key in value.__optional_keys__:
                writer.imports.add("typing_extensions")
                text = "typing_extensions.NotRequired[%s]" % text
            fields.append((key, text))
        if all(key.isidentifier() and not keyword.iskeyword(key) for key, _ in fields):
            body.append("class %s(typing.TypedDict):" % attr)
            if value.__doc__:
                body.append("    " + _docstring(value.__doc__))
            body.extend("    %s: %s" % field for field in fields)
            body.extend(["    ..."] if not fields and not value.__doc__ else [])
        else:
            body.append("%s = typing.TypedDict(%r, {%s})" % (
                attr, attr, ", ".join("%r: %s" % field for field in fields)))
        body.append("")
    head = [HEADER.rstrip("\n")]
    if module.__doc__:
        head.append(_docstring(module.__doc__))
    head.extend("import %s" % i for i in sorted(i for i in writer.imports if i not in ("builtins", module.__name__)))
    return "\n".join(head + [""] + body).rstrip("\n") + "\n"


def class_stub(writer: Writer, cls: type) -> List[str]:
    lines = ["class %s:" % cls.__name__]
    members = []
    for attr, value in vars(cls).items():
        if attr in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"):
            continue
        if isinstance(value, functools.cached_property):
            members.append("    @functools.cached_property")
            members.append("    def %s%s: ..." % (attr, writer.signature(value.func)))
            writer.imports.add("functools")
        elif isinstance(value, property):
            members.append("    @property")
            members.append("    def %s%s: ..." % (attr, writer.signature(value.fget)))
        elif isinstance(value, staticmethod):
            members.append("    @staticmethod")
            members.append("    def %s%s: ..." % (attr, writer.signature(value.__func__)))
        elif isinstance(value, classmethod):
            members.append("    @classmethod")
            members.append("    def %s%s: ..." % (attr, writer.signature(value.__func__)))
        elif _is_function(value):
            members.append("    def %s%s: ..." % (attr, writer.signature(value)))
        else:
            members.append("    %s: %s" % (attr, _type_name(writer, value)))
    return lines + (members or ["    ..."])


def write_stub(target: str, text: str) -> None:
    """Writes `text` to `target` when it differs (a build that changes nothing rewrites
    nothing), with a py.typed marker beside it."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    previous = None
    if os.path.exists(target):
        with open(target, encoding="utf-8") as f:
            previous = f.read()
    if previous != text:
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
    marker = os.path.join(os.path.dirname(target), "py.typed")
    if not os.path.exists(marker):
        open(marker, "w").close()


def _cause(exc: BaseException) -> str:
    """The failure and what caused it: a module whose initialisation fails raises
    "ImportError: initialization failed" from the error its code met (a missing package)."""
    text = "%s: %s" % (type(exc).__name__, exc)
    seen = {id(exc)}
    cause = exc.__cause__ or exc.__context__
    while cause is not None and id(cause) not in seen:
        seen.add(id(cause))
        text += " (from %s: %s)" % (type(cause).__name__, cause)
        cause = cause.__cause__ or cause.__context__
    return text


def main(argv: List[str]) -> int:
    args = list(argv[1:])
    standins = None
    if "--standins" in args:
        at = args.index("--standins")
        standins = args[at + 1]
        del args[at:at + 2]
    list_file, out_dir = args[0], args[1]
    stamp = args[2] if len(args) > 2 else None
    if stamp and os.path.exists(stamp):
        os.remove(stamp)
    modules: Dict[str, str] = {}
    with open(list_file, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and "=" in line:
                dotted, path = line.split("=", 1)
                modules[dotted] = path
    if standins:
        # Behind every installed package: an installed host package or data client wins.
        sys.path.append(os.path.abspath(standins))
    finder = BuildTreeFinder(modules)
    sys.meta_path.insert(0, finder)
    sys.meta_path.append(NamespaceFallback(finder.packages))

    failed = []
    for dotted in sorted(modules):
        target = os.path.join(out_dir, *dotted.split(".")) + ".pyi"
        try:
            text = module_stub(importlib.import_module(dotted))
        except Exception as exc:  # a module that does not import gets no stub, and the build fails
            failed.append(dotted)
            print("stubgen: error: no stub for %s: %s" % (dotted, _cause(exc)), file=sys.stderr)
            if os.path.exists(target):
                os.remove(target)
            continue
        write_stub(target, text)
    if failed:
        print("stubgen: error: %d of %d modules could not be imported to write their stubs. They import "
              "pandas, NumPy, SciPy, python-dateutil and pymongo (the build requirements of pyproject.toml: "
              "install them, or build with build isolation) and the host package `corvane` and the data "
              "client `tivorac` (installed, or the stand-ins of the source tree's python/ folder)."
              % (len(failed), len(modules)), file=sys.stderr)
        return 1
    for module in layout_modules(finder.packages):
        write_stub(os.path.join(out_dir, *module.__name__.split(".")) + ".pyi", layouts_stub(module))
    if stamp:
        with open(stamp, "w"):
            pass
    print("stubgen: %d stubs written to %s" % (len(modules), out_dir))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
