"""The binding toolkit's own shapes, read from its test module as a host reads them."""

import functools
import inspect
import typing

import pytest

from vexa_core import _testing as t


# ---------------------------------------------------------------- parameters


def test_every_parameter_kind_binds_as_in_python():
    assert str(inspect.signature(t.kinds)) == (
        "(a: int, /, b: str, c: float = 1.5, *args: int, d: bool, e: Optional[str] = None, **kwargs: Any) -> tuple"
    )
    assert t.kinds(1, "b", 2.0, 3, 4, d=True, x=1) == (1, "b", 2.0, (3, 4), True, None, {"x": 1})
    assert t.kinds(1, b="b", d=False, e="e") == (1, "b", 1.5, (), False, "e", {})
    # A positional-only name may still arrive in **kwargs, as in Python.
    assert t.kinds(1, "b", d=True, a=2)[-1] == {"a": 2}


def test_functions_carry_defaults_and_annotations_like_a_def():
    assert t.kinds.__defaults__ == (1.5,)
    assert t.kinds.__kwdefaults__ == {"e": None}
    assert t.kinds.__annotations__ == {
        "a": int, "b": str, "c": float, "args": int, "d": bool, "e": typing.Optional[str], "kwargs": typing.Any,
        "return": tuple,
    }
    assert t.kinds.__annotations__ is t.kinds.__annotations__
    assert t.Widget.size.fget.__defaults__ is None and t.Widget.size.fget.__kwdefaults__ is None


def test_more_parameters_than_the_stack_slots():
    assert t.many(*range(19)) == tuple(range(20))
    assert t.many(*range(18), p18=-1, p19=-2)[-2:] == (-1, -2)
    with pytest.raises(TypeError, match=r"^many\(\) missing 1 required positional argument: 'p18'$"):
        t.many(*range(18))
    assert len(inspect.signature(t.many).parameters) == 20


# ---------------------------------------------------------------- annotations


def test_annotations_hold_values_as_real_typing_objects():
    hints = typing.get_type_hints(t.annotated, include_extras=True)
    assert hints == {
        "level": typing.Literal["read", "write"],
        "count": typing.Annotated[int, "positive"],
        "name": typing.Optional[str],
        "tag": str | None,
        "items": list[str],
        "table": dict[str, int] | None,
        "other": typing.Optional[t.Widget],
        "return": typing.Optional[t.Widget],
    }
    assert typing.get_args(hints["count"]) == (int, "positive")
    assert typing.get_origin(hints["tag"]) is not None and typing.get_args(hints["tag"]) == (str, type(None))


# ---------------------------------------------------------------- classes


def test_property_with_a_setter():
    widget = t.Widget(3)
    assert widget.size == 3
    widget.size = 5
    assert widget.size == 5
    with pytest.raises(ValueError, match="size must be a non-negative int"):
        widget.size = -1
    assert widget.size == 5
    prop = t.Widget.__dict__["size"]
    assert prop.__doc__ == "The size; never negative."
    assert prop.fset.__qualname__ == "Widget.size"
    assert typing.get_type_hints(prop.fset) == {"value": int, "return": type(None)}


def test_members_under_library_decorators():
    widget = t.Widget(3)
    assert isinstance(t.Widget.__dict__["area"], functools.cached_property)
    assert (widget.area, widget.area, widget.computations) == (9, 9, 1)
    assert widget.label("n=") == ("traced", "n=3")  # a wrapt wrapper around the method
    assert inspect.signature(t.Widget.label).parameters.keys() == {"self", "prefix"}


def test_nested_classes_have_dotted_qualnames():
    assert t.Widget.Part.__qualname__ == "Widget.Part"
    assert t.Widget.Part.describe.__qualname__ == "Widget.Part.describe"
    assert t.Widget.Part().describe() == "Widget.Part"
    assert t.Widget.Part.__module__ == "vexa_core._testing"


def test_pydantic_model_with_validator_and_computed_field():
    record = t.Record(kind="user", count=2, name="  bob ")
    assert record.model_dump() == {
        "kind": "user", "count": 2, "name": "bob", "note": None, "tags": [], "scores": None, "label": "user:bob",
    }
    with pytest.raises(Exception) as error:
        t.Record(kind="x", count=0, name="a")
    assert {e["type"] for e in error.value.errors()} == {"literal_error", "greater_than"}


def test_sqlalchemy_model_with_declared_attr():
    assert t.Item.__tablename__ == "item"
    columns = t.Item.__table__.c
    assert columns.keys() == ["id", "name", "note"]
    assert columns.id.primary_key and not columns.name.nullable and columns.note.nullable
