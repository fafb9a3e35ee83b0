"""The module-level slots of vexa_core.authentication.service and set_services."""

import inspect

import pytest

from vexa_core.authentication import service

def test_a_fresh_module_has_empty_slots(run_python, slot_names):
    process = run_python(
        f"""
        from vexa_core.authentication import service
        print(service._initialized, [getattr(service, name) for name in {slot_names!r}])
        print([name for name in vars(service) if not name.startswith("__")])
        """
    )
    flag, names = process.stdout.splitlines()
    assert flag == "False " + repr([None] * 10)
    assert eval(names) == ["_initialized", *slot_names, "set_services"]


def test_module_and_function_read_as_python(saved_slots):
    assert service.__doc__.splitlines()[0] == "Authentication service exports."
    assert "init_auth_services" in service.__doc__
    signature = inspect.signature(service.set_services)
    assert list(signature.parameters) == ["services_dict", "initialized"]
    assert signature.parameters["initialized"].default is True
    assert service.set_services.__doc__.startswith("Set the services dictionary and initialization flag.")


@pytest.mark.parametrize("initialized", [True, False, "yes", 0])
def test_set_services_fills_every_slot_and_keeps_the_flag_as_given(saved_slots, initialized, slot_names):
    services = {name: object() for name in slot_names}
    services["cache_service"] = object()
    assert service.set_services(services, initialized) is None
    assert all(getattr(service, name) is services[name] for name in slot_names)
    assert service._initialized is initialized
    assert not hasattr(service, "cache_service")


def test_set_services_defaults_to_initialized(saved_slots, slot_names):
    service.set_services({name: name for name in slot_names})
    assert service._initialized is True
    assert service.get_user_service == "get_user_service"


def test_a_missing_slot_stops_at_that_slot(saved_slots, slot_names):
    before = {name: getattr(service, name) for name in [*slot_names, "_initialized"]}
    services = {name: object() for name in slot_names if name != "get_user_service"}
    with pytest.raises(KeyError, match="get_user_service"):
        service.set_services(services)
    filled = slot_names[: slot_names.index("get_user_service")]
    for name in slot_names:
        expected = services[name] if name in filled else before[name]
        assert getattr(service, name) is expected, name
    assert service._initialized is before["_initialized"]


class Services:
    """A mapping that is not a dict: looked up by subscription, slot by slot."""

    def __init__(self):
        self.asked = []

    def __getitem__(self, name):
        self.asked.append(name)
        # Each slot is already set when the next name is asked for.
        assert all(getattr(service, earlier) == earlier for earlier in self.asked[:-1])
        return name


def test_any_mapping_is_read_in_slot_order(saved_slots, slot_names):
    services = Services()
    service.set_services(services)
    assert services.asked == slot_names
