"""Writes the type stubs of a freshly built vexa_core extension.

    python tools/stubgen.py EXTENSION OUT

Imports the extension at EXTENSION (the file the build just linked) and writes, under
OUT/vexa_core/, one `.pyi` file per public module of the library's module table
(`a/b/__init__.pyi` for the package `vexa_core.a.b`, `a/b/c.pyi` for the module
`vexa_core.a.b.c`) and the `py.typed` marker. The build installs that folder beside
the extension.

Everything comes from what the library declares and keeps on its objects: the
parameters, defaults, annotations and return annotations of each function
(`__signature__`), docstrings, class bases and metaclasses, class annotations and
attributes, properties, class and static methods, abstract methods, coroutine
functions, nested classes and `__all__`. The slots of
`vexa_core.authentication.service`, None until the services are initialised, are
typed as optional instances of the service classes named after them.

The runtime dependencies of every module (the telemetry extra's included) must be
importable by the interpreter that runs this tool: the library's classes derive
from theirs and its annotations name their types.
"""

from __future__ import annotations

import collections.abc
import dataclasses
import enum
import functools
import importlib
import importlib.util
import inspect
import sys
import types
import typing
from pathlib import Path

PACKAGE = "vexa_core"

# Module-level slots that hold None until an initialiser fills them: the module, and the
# package whose classes name their types (slot `create_user_service` holds a
# `CreateUserService`).
OPTIONAL_SLOTS = {"vexa_core.authentication.service": "vexa_core.authentication"}

# What a class statement or the class's metaclass adds to a class's namespace: not declared.
CLASS_MACHINERY = {
    "__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__annotations__", "__slots__",
    "__orig_bases__", "__parameters__", "__abstractmethods__", "__firstlineno__", "__static_attributes__",
    "__type_params__", "__annotate__", "__classcell__",
}


# What `dataclasses.dataclass` adds to a class, which its decorator in the stub stands for.
DATACLASS_MACHINERY = {
    "__dataclass_fields__", "__dataclass_params__", "__init__", "__repr__", "__eq__", "__hash__", "__match_args__",
    "__replace__", "__lt__", "__le__", "__gt__", "__ge__", "__setattr__", "__delattr__", "__getstate__", "__setstate__",
}
DATACLASS_DEFAULTS = {"init": True, "repr": True, "eq": True, "order": False, "unsafe_hash": False, "frozen": False,
                      "match_args": True, "kw_only": False, "slots": False}


class StubError(Exception):
    pass


def load(extension: Path) -> types.ModuleType:
    """Imports the extension as `vexa_core` from its file."""
    sys.path.insert(0, str(extension.parent))
    module = importlib.import_module(PACKAGE)
    if Path(module.__file__).resolve() != extension.resolve():
        raise StubError(f"`import {PACKAGE}` loaded {module.__file__}, not {extension}")
    return module


def public_modules() -> list[str]:
    """The library's modules but the private ones (the test build's `_testing`)."""
    finder = next(f for f in sys.meta_path if hasattr(f, "_vexa_core_finder"))
    names = [PACKAGE, *finder.modules]
    return sorted(name for name in names if not any(part.startswith("_") for part in name.split(".")))


def is_private(name: str) -> bool:
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def is_library_function(value: object) -> bool:
    return type(value).__name__ == "_function" and type(value).__module__ == PACKAGE


class Writer:
    """The text of one stub file and the imports it needs."""

    def __init__(self, module: types.ModuleType):
        self.module = module
        self.name = module.__name__
        self.imports: dict[tuple[str, str], str] = {}  # (module, name) -> the local name
        self.lines: list[str] = []
        # Every name the stub binds, at module level or in a class body, which an
        # imported name must not shadow or be shadowed by.
        self.taken = set(vars(module))
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__ == self.name:
                for cls in [value, *nested_classes(value)]:
                    self.taken.update(vars(cls), vars(cls).get("__annotations__", {}))

    # ---------------------------------------------------------------- references

    def ref(self, module: str, qualname: str) -> str:
        """The text that names `module.qualname` in this stub, importing what it needs."""
        head, dot, rest = qualname.partition(".")
        if module == self.name:
            return qualname
        if module == "builtins":
            if head not in self.taken:
                return qualname
            module, head = "builtins", head
        local = self.imports.get((module, head))
        if local is None:
            local = head
            # The name is free, or the module binds this very object under it (an import
            # that the runtime module has made too).
            same = head in vars(self.module) and reachable(module, head, vars(self.module)[head])
            if (local in self.taken and not same) or local in self.imports.values():
                local = "_" + module.replace(".", "_") + "_" + head
            self.imports[(module, head)] = local
        return local + dot + rest

    def qualified(self, obj: object) -> str:
        """The name under which a stub reaches a class, function or other named object."""
        module = getattr(obj, "__module__", None)
        qualname = getattr(obj, "__qualname__", None) or getattr(obj, "__name__", None)
        if not isinstance(module, str) or not isinstance(qualname, str) or not reachable(module, qualname, obj):
            raise StubError(f"{self.name}: cannot name {obj!r} in a stub")
        return self.ref(module, qualname)

    # ---------------------------------------------------------------- annotations

    def annotation(self, ann: object, context: dict | None = None) -> str:
        if ann is None or ann is type(None):
            return "None"
        if ann is Ellipsis:
            return "..."
        if isinstance(ann, str):
            return self.annotation(self.evaluate(ann, context), context)
        if isinstance(ann, typing.ForwardRef):
            scope = context
            if ann.__forward_module__ is not None:
                scope = vars(sys.modules[ann.__forward_module__])
            return self.annotation(self.evaluate(ann.__forward_arg__, scope), context)
        if isinstance(ann, list):  # the parameters of Callable[[A, B], R]
            return "[" + ", ".join(self.annotation(a, context) for a in ann) + "]"
        if isinstance(ann, typing.TypeVar):
            return self.qualified_typevar(ann)
        origin = typing.get_origin(ann)
        args = typing.get_args(ann)
        if origin is typing.Annotated:
            return self.annotation(args[0], context)
        if origin is typing.Union or origin is types.UnionType:
            return " | ".join(self.annotation(a, context) for a in args)
        if origin is typing.Literal:
            return self.ref("typing", "Literal") + "[" + ", ".join(self.literal(a) for a in args) + "]"
        if origin is typing.ClassVar:
            return self.ref("typing", "ClassVar") + "[" + self.annotation(args[0], context) + "]"
        if origin is not None:
            if origin is collections.abc.Callable and args:
                # Callable[[A, B], R] keeps its parameters as a list; Callable[..., R] as Ellipsis.
                head = self.ref("collections.abc", "Callable")
                return f"{head}[{self.annotation(args[0], context)}, {self.annotation(args[1], context)}]"
            head = self.annotation(origin, context)
            if not args:
                return head
            return head + "[" + ", ".join(self.annotation(a, context) for a in args) + "]"
        if ann is typing.Any:
            return self.ref("typing", "Any")
        if isinstance(ann, type) and not reachable(ann.__module__, ann.__qualname__, ann):
            # A class that a factory made, such as a declarative base: checkers know it
            # no better than the factory's return annotation says.
            return self.ref("typing", "Any")
        if isinstance(ann, (type, types.FunctionType)) or is_library_function(ann):
            return self.qualified(ann)
        if isinstance(ann, typing._SpecialForm):  # typing.Any, typing.NoReturn, ...
            return self.ref("typing", ann._name)
        raise StubError(f"{self.name}: cannot write the annotation {ann!r}")

    def qualified_typevar(self, var: typing.TypeVar) -> str:
        """A type variable by the name a module of the library binds it to (its
        `__module__` names the module that was importing when it was made)."""
        for name in [self.name, *public_modules()]:
            for bound, value in vars(sys.modules[name]).items():
                if value is var and not bound.startswith("__"):
                    return self.ref(name, bound)
        raise StubError(f"{self.name}: the type variable {var!r} is bound in no module of the library")

    def evaluate(self, text: str, scope: dict | None) -> object:
        try:
            return eval(text, dict(scope if scope is not None else vars(self.module)))
        except Exception as error:
            raise StubError(f"{self.name}: the forward reference {text!r} does not resolve: {error}") from None

    def literal(self, value: object) -> str:
        if isinstance(value, enum.Enum):
            return f"{self.qualified(type(value))}.{value.name}"
        return repr(value)

    def value_type(self, value: object) -> str:
        """The annotation of a name bound to `value`."""
        if value is None:
            # A placeholder that start-up replaces: the declaration names no type.
            return self.ref("typing", "Any")
        if isinstance(value, type):
            return self.ref("builtins", "type") + "[" + self.annotation(value) + "]"
        return self.annotation(type(value))

    # ---------------------------------------------------------------- functions

    def signature(self, function: object) -> str:
        signature = inspect.signature(function, follow_wrapped=False)
        context = getattr(function, "__globals__", None)
        parts: list[str] = []
        star = False
        previous = None
        for parameter in signature.parameters.values():
            kind = parameter.kind
            if previous is inspect.Parameter.POSITIONAL_ONLY and kind is not inspect.Parameter.POSITIONAL_ONLY:
                parts.append("/")
            if kind is inspect.Parameter.KEYWORD_ONLY and not star:
                parts.append("*")
                star = True
            text = parameter.name
            if kind is inspect.Parameter.VAR_POSITIONAL:
                text, star = "*" + text, True
            elif kind is inspect.Parameter.VAR_KEYWORD:
                text = "**" + text
            if parameter.annotation is not inspect.Parameter.empty:
                text += ": " + self.annotation(parameter.annotation, context)
                if parameter.default is None and not admits_none(parameter.annotation, context):
                    text += " | None"  # `x: str = None`: the annotation meant Optional[str]
            if parameter.default is not inspect.Parameter.empty:
                text += " = ..." if parameter.annotation is not inspect.Parameter.empty else "=..."
            parts.append(text)
            previous = kind
        if previous is inspect.Parameter.POSITIONAL_ONLY:
            parts.append("/")
        result = ""
        if signature.return_annotation is not inspect.Signature.empty:
            result = " -> " + self.annotation(signature.return_annotation, context)
        return "(" + ", ".join(parts) + ")" + result

    def function(self, name: str, function: object, indent: str, decorators: list[str] = ()) -> None:
        for decorator in decorators:
            self.lines.append(f"{indent}@{decorator}")
        prefix = "async def" if inspect.iscoroutinefunction(function) else "def"
        head = f"{indent}{prefix} {name}{self.signature(function)}:"
        self.body(head, getattr(function, "__doc__", None), indent)

    def body(self, head: str, doc: str | None, indent: str) -> None:
        if doc:
            self.lines.append(head)
            self.lines.append(indent + "    " + docstring(doc, indent + "    "))
        else:
            self.lines.append(head + " ...")

    # ---------------------------------------------------------------- classes

    def cls(self, name: str, cls: type, indent: str) -> None:
        bases = stub_bases(cls)
        base_texts = [self.annotation(base) for base in bases if base is not object]
        metaclass = type(cls)
        # The metaclass, unless a base that checkers see has it already.
        named = [typing.get_origin(base) or base for base in bases]
        if metaclass is not type and not any(
            isinstance(base, type) and issubclass(type(base), metaclass) and not skipped_by_checkers(base.__module__)
            for base in named
        ):
            base_texts.append("metaclass=" + self.qualified(metaclass))
        params = vars(cls).get("__dataclass_params__")
        if params is not None:
            options = [f"{option}={getattr(params, option)!r}" for option, default in DATACLASS_DEFAULTS.items()
                       if getattr(params, option, default) != default]
            self.lines.append(f"{indent}@{self.ref('dataclasses', 'dataclass')}" + (f"({', '.join(options)})" if options else ""))
        self.lines.append(f"{indent}class {name}" + (f"({', '.join(base_texts)})" if base_texts else "") + ":")
        inner = indent + "    "
        start = len(self.lines)
        namespace = vars(cls)
        if cls.__doc__ and namespace.get("__doc__"):
            self.lines.append(inner + docstring(cls.__doc__, inner))
        annotations = namespace.get("__annotations__", {})
        fields = getattr(cls, "__pydantic_fields__", None) if "__pydantic_fields__" in namespace else None
        dataclass_fields = namespace.get("__dataclass_fields__")
        for attribute, ann in annotations.items():
            if is_private(attribute):
                continue
            context = vars(sys.modules[cls.__module__])
            text = f"{inner}{attribute}: {self.annotation(ann, context)}"
            has_default = attribute in namespace
            if has_default and namespace[attribute] is None and not admits_none(ann, context):
                text += " | None"  # `x: str = None`: the annotation meant Optional[str]
            if fields is not None and attribute in fields:
                has_default = not fields[attribute].is_required()
            if dataclass_fields is not None and attribute in dataclass_fields:
                field = dataclass_fields[attribute]
                has_default = field.default is not dataclasses.MISSING or field.default_factory is not dataclasses.MISSING
            self.lines.append(text + (" = ..." if has_default else ""))
        for attribute, value in namespace.items():
            if attribute in annotations or attribute in CLASS_MACHINERY or is_private(attribute):
                continue
            if dataclass_fields is not None and attribute in DATACLASS_MACHINERY:
                continue
            self.member(attribute, value, cls, inner)
        if len(self.lines) == start:
            self.lines[-1] += " ..."

    def member(self, attribute: str, value: object, cls: type, indent: str) -> None:
        if isinstance(value, staticmethod) and is_library_function(value.__func__):
            # `__new__` is a static method without saying so.
            decorators = [] if attribute == "__new__" else ["staticmethod"]
            self.function(attribute, value.__func__, indent, decorators + abstract(value.__func__, self))
        elif isinstance(value, classmethod) and is_library_function(value.__func__):
            self.function(attribute, value.__func__, indent, ["classmethod"] + abstract(value.__func__, self))
        elif is_library_function(value):
            self.function(attribute, value, indent, abstract(value, self))
        elif isinstance(value, property) and is_library_function(value.fget):
            self.function(attribute, value.fget, indent, ["property"] + abstract(value.fget, self))
            if value.fset is not None:
                self.function(attribute, value.fset, indent, [f"{attribute}.setter"])
        elif isinstance(value, functools.cached_property) and is_library_function(value.func):
            self.function(attribute, value.func, indent, [self.ref("functools", "cached_property")])
        elif isinstance(value, type) and value.__qualname__ == f"{cls.__qualname__}.{attribute}":
            self.cls(attribute, value, indent)
        elif isinstance(value, types.FunctionType):
            # A method that a base's machinery adds, such as a declarative constructor.
            self.function(attribute, value, indent)
        elif any(attribute in vars(base) or attribute in vars(base).get("__annotations__", {}) for base in cls.__mro__[1:]):
            return  # a new value of an attribute that a base declares (pydantic's `model_config`)
        elif attribute == "__hash__" and value is None:
            return  # `__eq__` without `__hash__`: checkers infer it
        elif attribute.startswith("__") and any(base is not object for base in stub_bases(cls)):
            return  # set by the machinery of a base, whose own declarations say what it is
        else:
            self.lines.append(f"{indent}{attribute}: {self.value_type(value)}")

    # ---------------------------------------------------------------- modules

    def write(self) -> str:
        module = self.module
        namespace = vars(module)
        exported = namespace.get("__all__")
        if module.__doc__:
            self.lines.append(docstring(module.__doc__, ""))
        if exported is not None:
            self.lines.append("__all__ = [" + ", ".join(repr(name) for name in exported) + "]")
        reexports: list[str] = []
        slots = optional_slots(self.name)
        for name, value in namespace.items():
            if is_private(name) or name.startswith("__") or isinstance(value, types.ModuleType):
                continue
            if name in slots:
                self.lines.append(f"{name}: {self.qualified(slots[name])} | None")
            elif isinstance(value, type) or is_library_function(value):
                if value.__module__ == self.name and value.__qualname__ == name:
                    if isinstance(value, type):
                        self.cls(name, value, "")
                    else:
                        self.function(name, value, "")
                elif "." in value.__qualname__:
                    self.lines.append(f"{name}: {self.value_type(value)}")
                elif value.__module__.partition(".")[0] == PACKAGE or (exported and name in exported):
                    # Names the library imports from its own modules stay importable from
                    # here, as a Python module's would; other libraries' do not.
                    reexports.append(f"from {value.__module__} import {value.__qualname__} as {name}")
            elif isinstance(value, typing.TypeVar):
                self.lines.append(f"{name} = {self.ref('typing', 'TypeVar')}({name!r})")
            elif callable(value) and getattr(value, "__module__", self.name) != self.name:
                continue  # a function or other callable imported from another library
            else:
                self.lines.append(f"{name}: {self.value_type(value)}")
        body = self.lines
        doc = body.pop(0) if module.__doc__ else None
        header = [line for line in self.header() if f"{line} as " not in "\n".join(reexports) + "\n"]
        return "\n".join(([doc] if doc else []) + header + reexports + body) + "\n"

    def header(self) -> list[str]:
        lines = []
        for (module, name), local in sorted(self.imports.items()):
            line = f"from {module} import {name}" + (f" as {local}" if local != name else "")
            if skipped_by_checkers(module):
                line += "  # type: ignore[attr-defined]"
            lines.append(line)
        return lines


def abstract(function: object, writer: Writer) -> list[str]:
    if getattr(function, "__isabstractmethod__", False):
        return [writer.ref("abc", "abstractmethod")]
    return []


def reachable(module: str, qualname: str, obj: object) -> bool:
    """Whether `from module import qualname` finds `obj` (a class made by a factory,
    such as a declarative base, is not)."""
    try:
        found = importlib.import_module(module)
        for part in qualname.split("."):
            found = getattr(found, part)
    except (ImportError, AttributeError):
        return False
    return found is obj


@functools.cache
def skipped_by_checkers(module: str) -> bool:
    """Whether `module`'s source asks type checkers to skip it whole: a `# type: ignore`
    comment before its first statement (PEP 484). Checkers then know none of its names,
    and a stub that imports one would be an error of its own."""
    spec = importlib.util.find_spec(module)
    if spec is None or not spec.origin or not spec.origin.endswith(".py"):
        return False
    with open(spec.origin, encoding="utf-8") as source:
        for line in source:
            text = line.strip()
            if text and not text.startswith("#"):
                return False
            if text.replace(" ", "") == "#type:ignore":
                return True
    return False


def stub_bases(cls: type) -> list:
    """The bases a stub names: a base that cannot be named (made by a factory, such as
    a declarative base) stands for its own bases."""
    bases = list(vars(cls).get("__orig_bases__") or cls.__bases__)
    while any(isinstance(base, type) and not reachable(base.__module__, base.__qualname__, base) for base in bases):
        bases = [b for base in bases for b in (
            base.__bases__ if isinstance(base, type) and not reachable(base.__module__, base.__qualname__, base) else [base])]
    return bases


def nested_classes(cls: type) -> list[type]:
    found = []
    for attribute, value in vars(cls).items():
        if isinstance(value, type) and value.__qualname__ == f"{cls.__qualname__}.{attribute}":
            found += [value, *nested_classes(value)]
    return found


def optional_slots(module: str) -> dict[str, type]:
    package = OPTIONAL_SLOTS.get(module)
    if package is None:
        return {}
    classes: dict[str, list[type]] = {}
    for name in public_modules():
        if name == package or name.startswith(package + "."):
            for value in vars(importlib.import_module(name)).values():
                if isinstance(value, type) and value.__module__ == name:
                    classes.setdefault(value.__name__, []).append(value)
    slots = {}
    for name, value in vars(sys.modules[module]).items():
        if value is None and not name.startswith("_"):
            found = classes.get("".join(part.capitalize() for part in name.split("_")), [])
            if len(found) != 1:
                raise StubError(f"{module}.{name}: no single class of {package} is named after the slot")
            slots[name] = found[0]
    return slots


def admits_none(ann: object, context: dict | None) -> bool:
    """Whether the annotation accepts None (the checkers' reading, without implicit Optional)."""
    if ann is None or ann is type(None) or ann is typing.Any or ann is object or isinstance(ann, typing.TypeVar):
        return True
    if isinstance(ann, (str, typing.ForwardRef)):
        return False
    origin = typing.get_origin(ann)
    if origin in (typing.Union, types.UnionType):
        return any(admits_none(arg, context) for arg in typing.get_args(ann))
    if origin in (typing.Annotated, typing.ClassVar):
        return admits_none(typing.get_args(ann)[0], context)
    return False


def docstring(text: str, indent: str) -> str:
    text = inspect.cleandoc(text)
    quoted = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if quoted.endswith('"'):
        quoted += " "
    lines = quoted.split("\n")
    return '"""' + ("\n".join([lines[0]] + [(indent + line) if line else "" for line in lines[1:]])) + (
        f"\n{indent}" if len(lines) > 1 else "") + '"""'


def main(argv: list[str]) -> int:
    extension, out = Path(argv[1]), Path(argv[2])
    load(extension)
    root = out / PACKAGE
    written = 0
    for name in public_modules():
        module = importlib.import_module(name)
        parts = name.split(".")[1:]
        is_package = hasattr(module, "__path__")
        path = root.joinpath(*parts, "__init__.pyi") if is_package else root.joinpath(*parts[:-1], parts[-1] + ".pyi")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(Writer(module).write())
        written += 1
    (root / "py.typed").write_text("")
    print(f"vexa_core: wrote the stubs of {written} modules to {root}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except StubError as error:
        sys.exit(f"stubgen: {error}")
