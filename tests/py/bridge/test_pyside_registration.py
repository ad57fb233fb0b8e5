"""Registering a module's fixtures: their `def` lines and order as the source gives them, however the
lines are found, and a module registered again with nothing changed."""

import pytest

import vornale as vor

from vornale._bridge import _funcinfo, _modload, importer
from vornale._bridge._registry import requests_of

OUT_OF_ORDER = '''
    import vornale as vor


    def _make():
        @vor.fixture
        def inner() -> int:
            return 1
        return inner


    @vor.fixture(
        lifetime="module",
    )
    def late() -> int:
        return 2


    @vor.fixture
    @vor.mark.slow
    async def tail() -> int:
        return 3


    early = _make()


    def test_1(late: vor.Fixture[int]):
        pass
    '''

IN_ORDER = '''
    import vornale as vor


    @vor.fixture(lifetime="module",
                 autouse=False)
    def first() -> int:
        return 1


    @vor.fixture
    def second(first: vor.Fixture[int]) -> int:
        return first


    def test_1(second: vor.Fixture[int]):
        pass
    '''


def _def_line(text: str, name: str) -> int:
    lines = text.strip("\n").splitlines()
    starts = (f"def {name}(", f"async def {name}(")
    return next(i for i, line in enumerate(lines, 1) if line.lstrip().startswith(starts))


@pytest.mark.parametrize(("text", "expected"), [
    # Namespace order differs from source order: `early` is bound last but its code comes first.
    (OUT_OF_ORDER, [("early", "inner"), ("late", "late"), ("tail", "tail")]),
    (IN_ORDER, [("first", "first"), ("second", "second")]),
])
def test_fixtures_are_ordered_and_placed_by_their_def_lines(proj, text, expected):
    import textwrap

    path = proj.write("tests/test_a.py", text)
    source = textwrap.dedent(text)
    session = proj.session()
    proj.collect(session, "tests/test_a.py")
    declared = session.registry.module_source_declarations(path)
    assert [(name, line) for name, _lifetime, line in declared] == \
        [(name, _def_line(source, def_name)) for name, def_name in expected]
    for definition in session.registry.definitions_of(expected[0][0]):
        assert definition.line == _funcinfo.def_line(definition.func)
        assert f"{definition.file}:{definition.line}" in repr(definition)


def test_a_fixture_line_set_by_hand_is_kept(proj):
    proj.write("tests/test_a.py", IN_ORDER)
    session = proj.session()
    proj.collect(session, "tests/test_a.py")
    (definition,) = session.registry.definitions_of("first")
    definition.line = 99
    assert definition.line == 99
    assert definition.copy().line == 99


def test_a_module_registered_again_unchanged_keeps_its_definitions(proj):
    path = proj.write("tests/test_a.py", IN_ORDER)
    proj.write("tests/test_b.py", IN_ORDER.replace("second", "third"))
    session = proj.session()
    registry = session.registry
    key = importer.register_module_fixtures(path, session)
    before = registry.all_definitions()
    items, _ = proj.collect(session, "tests/test_a.py")
    assert registry.all_definitions() == before  # the very same definitions, in the same order
    assert items[0].fixture_deps == [("first", "first"), ("second", "second")]
    assert registry.fixture_key(path) == key

    # Anything registered in between, or a namespace that changed, registers the module afresh.
    proj.collect(session, "tests/test_b.py")
    proj.collect(session, "tests/test_a.py")
    again = [d for d in registry.all_definitions() if d.home == path]
    assert [d.name for d in again] == ["first", "second"]
    assert not set(map(id, again)) & set(map(id, before))
    module = _modload.load_module(path)
    del module.second
    proj.collect(session, "tests/test_a.py")
    assert [d.name for d in registry.all_definitions() if d.home == path] == ["first"]
    assert registry.fixture_key(path) != key


def test_a_fixture_object_that_claims_equality_is_registered_afresh(proj):
    path = proj.write("tests/test_a.py", '''
        import vornale as vor


        class Maker:
            def __init__(self, value):
                self.value = value

            def __call__(self) -> int:
                return self.value

            def __eq__(self, other):
                return True

            __hash__ = object.__hash__


        made = vor.fixture(Maker(1))
        ''')
    session = proj.session()
    importer.register_module_fixtures(path, session)
    module = _modload.load_module(path)
    module.made = module.vor.fixture(module.Maker(2))
    proj.collect(session, "tests/test_a.py")
    (definition,) = session.registry.definitions_of("made")
    assert definition.func is module.made


# Annotations evaluated when first read, as a test module's are: `_forward`'s fail to.
def _plain(a: vor.Fixture[int], b: vor.Fixture["db"], c: "vor.Fixture[str]"): ...
def _typed(row: int): ...
def _default(a: "vor.Fixture[int]", b: "vor.Fixture[int]" = 1): ...
def _unannotated(a: "vor.Fixture[int]", b): ...
def _posonly(a: "vor.Fixture[int]", /, b: "vor.Fixture[int]"): ...
def _kwonly(a: "vor.Fixture[int]", *, b: "vor.Fixture[int]"): ...
def _forward(a: vor.Fixture[Undefined]): ...  # noqa: F821 - a name only a type checker knows


def _assigned(a, b): ...


_assigned.__annotations__ = {"a": vor.Fixture[int], "b": vor.Fixture["db"]}  # no `__annotate__` left


@pytest.mark.parametrize("function", [_plain, _assigned, _typed, _default, _unannotated, _posonly, _kwonly,
                                      _forward])
def test_the_short_reading_of_a_tests_requests_answers_as_the_general_one(function):
    general, plain = requests_of(function, params=_funcinfo.parameters(function))
    short = importer._fixture_requests(function, function.__code__)
    if function in (_plain, _assigned):
        assert short == general and len(short) == len(_funcinfo.parameters(function)) and not plain
    else:
        assert short is None  # left to the general reading


SOURCE = "import vornale as vor\n\n@vor.fixture(\n    lifetime='module')\ndef a():\n    pass\n\n\n@x\n  async def b(): ...\n"


@pytest.mark.parametrize("raw", [
    SOURCE.encode(),
    SOURCE.replace("\n", "\r\n").encode(),
    SOURCE.replace("\n", "\r").encode(),  # a lone "\r" ends lines too, and `tokenize` reads it all as one line
    SOURCE.rstrip("\n").encode(),
    b"",
    b"\n\n\ndef late(): ...",
    ("# -*- coding: latin-1 -*-\n" + SOURCE + "# caf\xe9\n").encode("latin-1"),
    b"# coding: utf-16\n" + SOURCE.encode(),  # names a codec `tokenize` cannot read the file with
    "\ufeff".encode() + SOURCE.encode(),
    ("\u00e9 = 1\n" + SOURCE).encode(),
    SOURCE.encode() + b"\x0c\x1c\x0b\ndef after_odd_spaces(): ...\n",
])
def test_source_lines_read_without_linecache_are_linecaches(tmp_path, raw):
    import linecache

    path = tmp_path / "m.py"
    path.write_bytes(raw)
    name = str(path)
    assert name not in linecache.cache
    try:
        ours = _funcinfo._source_lines(name)
        entered = linecache.cache.pop(name, None)
        theirs = linecache.getlines(name)
        assert ours == theirs
        assert entered == linecache.cache.get(name)  # entered as `linecache` enters it
        if entered is not None:  # a file `linecache` cannot read is not entered at all
            assert _funcinfo._source_lines(name) is linecache.cache[name][2]  # read once
    finally:
        linecache.cache.pop(name, None)


def test_source_lines_follow_what_linecache_already_holds(tmp_path):
    import linecache

    path = tmp_path / "m.py"
    path.write_text("\n\ndef f(): ...\n")
    name = str(path)
    linecache.cache[name] = (1, None, ["def held(): ...\n"], name)
    try:
        assert _funcinfo._source_lines(name) == ["def held(): ...\n"]
        linecache.cache.pop(name)
        assert _funcinfo._source_lines(name) == ["\n", "\n", "def f(): ...\n"]
    finally:
        linecache.cache.pop(name, None)
    assert _funcinfo._source_lines(str(tmp_path / "gone.py")) == []
