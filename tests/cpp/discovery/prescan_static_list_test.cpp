// The standard library a static file may use at import time is one list of what is known harmless;
// everything else of it, and what a file imports from the test tree, is read as it really is.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "discovery/prescan.hpp"
#include "discovery/prescan_imports.hpp"
#include "discovery/prescan_static_names.hpp"
#include "discovery/stdlib_names.hpp"

using namespace vornale::discovery;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty scratch tree and two ways to ask the same question. is_static scans one
// text alone; is_static_across also resolves what the text imports, against the files the test
// wrote before asking.
class StaticList : public ::testing::Test {
protected:
    fs::path dir;
    // Numbers the files is_static writes, so that each text scanned in one test gets a path of its
    // own and none overwrites another.
    int n = 0;
    void SetUp() override {
        init_stdlib_names();
        dir = fs::temp_directory_path() / ("vornale-static-list-" + std::to_string(::getpid()));
        // Process ids are reused, so a directory of this name may be left from an earlier run. Its
        // files must go before the first write, or an import could resolve to a helper the running
        // test never wrote.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, std::string_view text) {
        fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the path goes back to a caller that scans it. Binary
        // mode keeps the line endings exactly as written.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Whether the file is static by its own text: a module with a test beside `text`.
    bool is_static(std::string_view text) {
        // The added test makes a readable module scan as Tests rather than NoTests, which leaves
        // the dynamic flag to be decided by the given text. The leading newlines end a last line
        // that has none of its own.
        std::string source = std::string(text) + "\n\ndef test_visible():\n    pass\n";
        auto r = prescan_with_ast(write("tests/test_" + std::to_string(n++) + ".py", source), false);
        auto* t = std::get_if<prescan_result::Tests>(&r);
        // A text that does not parse also answers false here. A row that expects false therefore
        // proves something only when its Python is valid.
        return t != nullptr && !t->dynamic;
    }
    // The same, with what it imports read across the files written so far.
    bool is_static_across(const std::string& name, std::string_view text) {
        fs::path p = write(name, std::string(text) + "\n\ndef test_visible():\n    pass\n");
        auto r = prescan_with_ast(p, false);
        ImportSettler settler;
        // settle changes r in place and may replace the alternative it holds, so the pointer into
        // r is taken only afterwards.
        settler.settle(p.string(), r);
        auto* t = std::get_if<prescan_result::Tests>(&r);
        return t != nullptr && !t->dynamic;
    }
};

}  // namespace

TEST_F(StaticList, ListsAreSearchable) { EXPECT_TRUE(static_names::lists_are_sorted()); }

// What real suites run at import time stays static: their tests are selected before any import.
TEST_F(StaticList, EverydayImportTimeCodeStaysStatic) {
    // The label is the map's key. A map built from a list keeps only one of two equal keys, so a
    // row reusing a label would drop out without a failure; give each new row its own. Rows run in
    // label order, not as written.
    const std::map<std::string, std::string> everyday = {
        {"os.path", "import os\nDATA = os.path.join(os.path.dirname(__file__), 'data')\nHOME = os.environ.get('HOME')\n"},
        {"os.path names", "from os.path import join, dirname\nDATA = join(dirname(__file__), 'x')\n"},
        {"pathlib", "import pathlib\nHERE = pathlib.Path(__file__).parent\nTEXT = (HERE / 'x').exists()\n"},
        {"re.compile", "import re\nPAT = re.compile(r'a+', re.I)\n"},
        {"sys.version_info", "import sys\nif sys.version_info >= (3, 12):\n    NEW = True\nWIN = sys.platform == 'win32'\n"
                             "sys.path.insert(0, '.')\n"},
        {"collections.namedtuple", "import collections\nP = collections.namedtuple('P', 'x y')\n"
                                   "from collections import defaultdict, Counter\nD = defaultdict(list)\n"},
        {"dataclasses", "import dataclasses\n@dataclasses.dataclass(frozen=True)\nclass Case:\n    a: int = 1\n"
                        "    b: list = dataclasses.field(default_factory=list)\nCASES = [Case(n) for n in range(3)]\n"},
        {"enum.Enum", "import enum\nclass Color(enum.Enum):\n    RED = 1\n    BLUE = enum.auto()\n"
                      "    def label(self):\n        return self.name.lower()\n"},
        {"typing", "import typing\nfrom typing import Optional, TYPE_CHECKING\nT = typing.TypeVar('T')\n"
                   "if TYPE_CHECKING:\n    from x import Y\nclass P(typing.Protocol):\n    def go(self) -> Optional[int]: ...\n"},
        {"logging.getLogger", "import logging\nlog = logging.getLogger(__name__)\nlogging.getLogger('x').setLevel(logging.DEBUG)\n"},
        {"functools.lru_cache", "import functools\n@functools.lru_cache(maxsize=None)\ndef cached(n):\n    return n * 2\n"
                                "TWICE = cached(2)\n"},
        {"contextlib.contextmanager", "import contextlib\n@contextlib.contextmanager\ndef ctx():\n    yield 1\n"},
        {"datetime", "import datetime\nEPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)\n"
                     "DAY = datetime.timedelta(days=1)\n"},
        {"decimal", "import decimal\nfrom decimal import Decimal\nCENT = Decimal('0.01')\ndecimal.getcontext().prec = 10\n"},
        {"json.loads of a literal", "import json\nCASES = json.loads('[1, 2, 3]')\n"},
        {"abc metaclass", "import abc\nclass Base(metaclass=abc.ABCMeta):\n    @abc.abstractmethod\n    def go(self): ...\n"},
        {"a dunder a helper reads", "class Helper:\n    def __init__(self):\n        super().__init__()\n"
                                    "        self.kind = type(self).__name__\nH = Helper()\n"},
        {"literal data in a test class", "class TestK:\n    data = [1, 2]\n    def test_a(self):\n        pass\n"},
        {"plain dunder names", "__all__ = ['x']\n__version__ = '1'\nclass K:\n    __slots__ = ('a',)\n    __hash__ = None\n"
                               "def f():\n    pass\nf.__doc__ = 'why'\n"},
    };
    for (const auto& [label, text] : everyday) EXPECT_TRUE(is_static(text)) << label << "\n" << text;
}

// Forms that reach the module's namespace, or a test's marks, by ways the reading cannot follow.
TEST_F(StaticList, WhatIsNotKnownHarmlessIsNotStatic) {
    // Labels are unique keys here too. Some rows turn on the means and not on the name it asks
    // for: __getattribute__ is refused for the argument 'x' + 'y', which names no namespace at
    // all. Others turn on a bare string, as with NAME = '__globals__', where nothing is called.
    // The class rows show that reading a project value in a class body is enough, even through an
    // augmented assignment.
    const std::map<std::string, std::string> forms = {
        {"operator.attrgetter", "import operator\ndef _b():\n    pass\noperator.attrgetter('__globals__')(_b).update(test_b=_b)\n"},
        {"functools.partial of getattr", "import functools\ndef _b():\n    pass\nfunctools.partial(getattr, _b)('x')\n"},
        {"getattr as a value", "def _b():\n    pass\nF = list(map(getattr, [_b], ['x']))\n"},
        {"a traceback's frame by name", "import operator\ntry:\n    raise ValueError\nexcept ValueError as e:\n"
                                        "    operator.attrgetter('tb_frame')(e.__traceback__)\n"},
        {"enum.global_enum", "import enum\n@enum.global_enum\nclass C(enum.Enum):\n    A = 1\n"},
        {"an enum member's hook", "import enum\nclass C(enum.Enum):\n    A = 1\n    def __init__(self, v):\n"
                                  "        globals()['test_b'] = None\n"},
        {"functools.update_wrapper", "import functools\nclass S:\n    pass\nfunctools.update_wrapper(S, S)\n"},
        {"inspect.getmodule", "import inspect\ndef _b():\n    pass\nM = inspect.getmodule(_b)\n"},
        {"__getattribute__", "def _b():\n    pass\n_b.__getattribute__('__glob' + 'als__')\n"},
        {"object.__getattribute__", "def _b():\n    pass\nobject.__getattribute__(_b, 'x' + 'y')\n"},
        {"operator.methodcaller", "import operator\nF = operator.methodcaller('update')\n"},
        {"a namespace attribute named by a string", "NAME = '__globals__'\n"},
        {"a dotted chain named by a string", "CHAIN = 'tb_frame.f_globals'\n"},
        {"a default value holding a namespace", "def _b():\n    pass\ndef _h(ns=_b.__getattribute__('x')):\n    pass\n"},
        {"an import in a test class", "class TestA:\n    from helper import test_hidden\n"},
        {"pydoc.locate", "import pydoc\npydoc.locate('gen.bind')()\n"},
        {"logging.config.dictConfig", "import logging.config\nlogging.config.dictConfig({'version': 1})\n"},
        {"a standard-library module handed on", "import os\nM = os\n"},
        {"a standard-library name not listed", "from os import system\nsystem('true')\n"},
        {"a project value in a class body", "from helper import ADDS\nclass TestK:\n    adds = ADDS\n"},
        {"__set_name__", "class D:\n    def __set_name__(self, owner, name):\n        pass\n"},
        {"__init_subclass__", "class D:\n    def __init_subclass__(cls):\n        pass\n"},
        {"a metaclass of the file", "class M(type):\n    pass\nclass K(metaclass=M):\n    pass\n"},
        {"marks in a class body", "import vornale as vor\nclass TestK:\n    __vornale_marks__ = [vor.mark.slow.mark]\n"},
        {"marks on a function", "import vornale as vor\ndef test_a():\n    pass\ntest_a.__vornale_marks__ = []\n"},
        {"the mark namespace stored into", "import vornale as vor\nvor.mark = None\n"},
        {"a mark stored into the namespace", "import vornale as vor\nvor.mark.slow = vor.mark.db\n"},
        {"a mark stored through pytest", "import pytest\npytest.mark.slow = pytest.mark.skip\n"},
        {"a test's module rewritten", "def test_a():\n    pass\ntest_a.__module__ = 'elsewhere'\n"},
        {"a test class's bases replaced", "class TestK:\n    pass\nclass Base:\n    def test_b(self):\n        pass\n"
                                          "TestK.__bases__ = (Base,)\n"},
        {"the module's name rebound", "__name__ = 'elsewhere'\n"},
        {"a test class's module named in its body", "class TestK:\n    __module__ = 'elsewhere'\n"},
        {"a class body importing a project value", "class TestK:\n    from helper import ADDS\n"},
        {"a project value added in a class body", "import helper\nclass K:\n    x = 0\n    x += helper.X\n"},
    };
    for (const auto& [label, text] : forms) EXPECT_FALSE(is_static(text)) << label << "\n" << text;
}

// A project value reaches every name bound from it, however far on in the text it is bound (a
// class body that reads such a name is not static): a name waits on those its value reads until
// they are known, in chains, fans and cycles.
TEST_F(StaticList, ProjectValuesReachNamesBoundFromThemEarlierInTheText) {
    // The flag in each pair is the expected answer. Take the first chain: c = b comes before b =
    // a, and a = helper.make comes last, so one pass down the text would leave c as None. The
    // project value has to travel back from a to b to c, and then class K reading c is not static.
    // The same lines ending in a = str expect true, so the outcome follows the value and not the
    // shape. The if False bodies never run but still count as bindings.
    const std::map<std::string, std::pair<std::string, bool>> forms = {
        {"a chain read against the text",
         {"import helper\na = b = c = None\nif False:\n    c = b\n    b = a\na = helper.make\nclass K:\n    v = c\n", false}},
        {"the same chain ending in a builtin",
         {"a = b = c = None\nif False:\n    c = b\n    b = a\na = str\nclass K:\n    v = c\n", true}},
        {"the first of two names waiting on one",
         {"import helper\na = x = y = None\nif False:\n    x = a\n    y = a\na = helper.make\nclass K:\n    v = x\n", false}},
        {"the second of two names waiting on one",
         {"import helper\na = x = y = None\nif False:\n    x = a\n    y = a\na = helper.make\nclass K:\n    v = y\n", false}},
        {"a name waiting on two, the second bound later",
         {"import helper\na = 1\nb = x = None\nif False:\n    x = (a, b)[1]\nb = helper.make\nclass K:\n    v = x\n", false}},
        {"a cycle bound into from the project",
         {"import helper\na = b = None\nif False:\n    b = a\n    a = b\na = helper.make\nclass K:\n    v = b\n", false}},
        {"a cycle of builtins", {"a = b = None\nif False:\n    b = a\n    a = b\na = str\nclass K:\n    v = b\n", true}},
    };
    // The two cycle rows also need the waiting to end: a and b each wait on the other, and only
    // the value bound to a from outside the cycle, helper.make or str, decides the answer.
    for (const auto& [label, form] : forms) EXPECT_EQ(is_static(form.first), form.second) << label << "\n" << form.first;
}

// What a file imports from the test tree is read as the file itself is; a project file named like a
// standard-library module is not the standard library.
TEST_F(StaticList, ImportsAreReadAcrossFiles) {
    // The helpers are all on disk before the first case is scanned, because settling reads
    // imported files from there.
    write("tests/plain_helper.py", "import os\nCASES = [1, 2]\ndef check(n):\n    return n > 0\n");
    // Reaches a frame's globals when imported, so a file importing it is not static, not even
    // through via_helper, which itself only imports it.
    write("tests/binding_helper.py", "import sys\nsys._getframe(1).f_globals['test_b'] = None\n");
    write("tests/via_helper.py", "import binding_helper\n");
    // The two modules import each other, so following imports has to stop at a file already being
    // read. Both are harmless, and the case that imports cycle_a expects static.
    write("tests/cycle_a.py", "import cycle_b\nA = 1\n");
    write("tests/cycle_b.py", "import cycle_a\nB = 2\n");
    // Named like a standard-library module. Its text is harmless, yet both cases importing
    // calendar expect false, while colorsys, which no file here shadows, expects true.
    write("tests/calendar.py", "X = 1\n");
    write("tests/pkg/__init__.py", "");
    write("tests/pkg/good.py", "X = 1\n");
    // With an empty __init__.py in pkg, the name in from pkg import bad can come only from this
    // submodule file. A reading that stopped at the package would miss the inspect.stack() call.
    write("tests/pkg/bad.py", "import inspect\ninspect.stack()\n");
    write("tests/sub/__init__.py", "");
    write("tests/sub/helper.py", "import inspect\ninspect.stack()\n");
    write("tests/sub/fine.py", "X = 1\n");
    // Literals only, as a data module holds them: static, were it not too large to read.
    std::string rows = "ROWS = [\n";
    while (rows.size() <= kLargestHelperRead) rows += "    (1, 2, 'three'),\n";
    // The loop stops once rows is longer than kLargestHelperRead, so the file ends just past the
    // limit whatever value the constant has.
    write("tests/big_data.py", rows + "]\n");
    // Same shape as big_data.py but with one row, so the differing answers of the two cases come
    // from size alone.
    write("tests/small_data.py", "ROWS = [\n    (1, 2, 'three'),\n]\n");
    struct Case {
        const char* file;
        const char* text;
        bool is_static;
    };
    const Case cases[] = {
        {"tests/test_a.py", "import plain_helper\nfrom plain_helper import CASES", true},
        {"tests/test_b.py", "import binding_helper", false},
        {"tests/test_c.py", "from via_helper import x", false},
        {"tests/test_d.py", "import cycle_a", true},
        {"tests/test_e.py", "import calendar", false},
        {"tests/test_f.py", "from calendar import monthrange", false},
        {"tests/test_g.py", "import colorsys", true},
        {"tests/test_h.py", "from pkg import good", true},
        {"tests/test_i.py", "from pkg import bad", false},
        {"tests/test_j.py", "import pkg.bad", false},
        {"tests/sub/test_k.py", "from . import helper", false},
        {"tests/sub/test_l.py", "from .fine import X", true},
        // Imported only inside a test: it runs after collection, and is no concern of the reading.
        {"tests/test_m.py", "def test_inside():\n    import binding_helper", true},
        {"tests/test_n.py", "from small_data import ROWS", true},
        {"tests/test_o.py", "from big_data import ROWS", false},
    };
    // The binding goes by position, and file and text share a type, so swapping those two fields
    // in Case would still compile and scan the name as source.
    for (const auto& [file, text, expected] : cases) {
        EXPECT_EQ(is_static_across(file, text), expected) << file << "\n" << text;
    }
}
