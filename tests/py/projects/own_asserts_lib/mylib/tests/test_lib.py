import sys

import mylib
import mylib.core
import mylib.tests


def vornale_names(module):
    return sorted(n for n in vars(module) if n.lstrip("_").lower().startswith("vornale"))


def test_library_namespace_is_untouched():
    assert vornale_names(mylib) == []
    assert vornale_names(mylib.core) == []
    assert vornale_names(mylib.tests) == []


def test_library_asserts_raise_plain_assertion_error():
    for call in (lambda: mylib.check(-1), lambda: mylib.check_bare(-1), lambda: mylib.core.double("x")):
        try:
            call()
        except AssertionError as error:
            assert type(error) is AssertionError
        else:
            raise RuntimeError("the library's assert did not fire")


def test_library_is_the_imported_one():
    assert sys.modules["mylib"] is mylib
    assert mylib.__spec__.name == "mylib"


def test_own_asserts_stay_rich():
    assert mylib.double(2) == 5
