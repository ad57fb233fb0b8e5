// Whether the pre-scan lets a file be left out or narrowed before its import, judged by the classes it
// defines: any that may derive from unittest.TestCase keeps the file for its import, which refuses
// such a class whatever it is called.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/prescan.hpp"
#include "discovery/prescan_imports.hpp"
#include "discovery/stdlib_names.hpp"

using namespace vornale::discovery;
namespace fs = std::filesystem;

namespace {

struct Case {
    const char* name;
    const char* classes;  // the module's text before its one plain test
    bool kept;            // imported whatever a selection says (dynamic)
};

const Case kCases[] = {
    {"no class", "", false},
    {"no bases", "class Helper:\n    pass\n", false},
    {"builtin bases", "class Oops(ValueError, KeyError):\n    pass\nclass Box(dict):\n    pass\n", false},
    {"a chain of the module's own", "class A(Exception):\n    pass\nclass B(A):\n    pass\nclass C(B, object):\n    pass\n",
     false},
    {"in a block", "try:\n    import json\nexcept ImportError:\n    pass\nelse:\n    class Box(dict):\n        pass\n",
     false},
    {"unittest by attribute", "import unittest\nclass Checks(unittest.TestCase):\n    pass\n", true},
    {"unittest by name", "from unittest import TestCase\nclass Checks(TestCase):\n    pass\n", true},
    {"through the module's own class", "import unittest\nclass A(unittest.TestCase):\n    pass\nclass B(A):\n    pass\n",
     true},
    {"a builtin name assigned", "import unittest\nException = unittest.TestCase\nclass Oops(Exception):\n    pass\n",
     true},
    {"a builtin name imported", "from unittest import TestCase as dict\nclass Box(dict):\n    pass\n", true},
    {"a builtin name bound by a loop", "import unittest\nfor object in [unittest.TestCase]:\n    pass\n"
                                        "class Box(object):\n    pass\n",
     true},
    {"a builtin name bound by a handler", "try:\n    pass\nexcept Exception as Exception:\n    pass\n"
                                          "class Oops(Exception):\n    pass\n",
     true},
    {"a class name bound twice", "import unittest\nclass A(Exception):\n    pass\nA = unittest.TestCase\n"
                                 "class B(A):\n    pass\n",
     true},
    {"a star import", "from helpers import *\nclass Oops(Exception):\n    pass\n", true},
    {"a metaclass", "class Box(metaclass=type):\n    pass\n", true},
    {"a subscripted base", "from typing import Generic, TypeVar\nT = TypeVar('T')\nclass Box(Generic[T]):\n    pass\n",
     true},
    {"a base of another module", "import shapes\nclass Colour(shapes.Base):\n    RED = 1\n", true},
    {"a base of the standard library's harmless part", "import enum\nclass Colour(enum.Enum):\n    RED = 1\n", false},
    {"a base of unittest", "import unittest\nclass Checks(unittest.TestCase):\n    pass\n", true},
    {"a harmless metaclass", "import abc\nclass Base(metaclass=abc.ABCMeta):\n    pass\n", false},
    {"a name nothing binds that is no builtin", "class Box(Missing):\n    pass\n", true},
};

class PrescanUnittest : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        init_stdlib_names();
        dir = fs::temp_directory_path() / ("vornale-prescan-unittest-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    PrescanResult scan(const std::string& text) {
        const fs::path p = dir / "test_m.py";
        std::ofstream(p, std::ios::binary) << text;
        // As the run reads it: what the module imports settled across files.
        PrescanResult result = prescan_with_ast(p, false);
        ImportSettler().settle(p.string(), result);
        return result;
    }
};

}  // namespace

TEST_F(PrescanUnittest, AFileThatMayDefineAUnittestClassIsKeptForItsImport) {
    for (const Case& c : kCases) {
        for (bool with_test : {true, false}) {
            const std::string text = std::string(c.classes) + (with_test ? "\ndef test_plain():\n    pass\n" : "");
            const PrescanResult result = scan(text);
            const auto* tests = std::get_if<prescan_result::Tests>(&result);
            if (!with_test && !c.kept) {
                // Nothing to run and nothing to refuse: left out unread. (Its import-time code may
                // still keep it, as the other cases' does.)
                EXPECT_TRUE(tests == nullptr || tests->dynamic) << c.name;
                continue;
            }
            ASSERT_NE(tests, nullptr) << c.name << " " << with_test;
            EXPECT_EQ(tests->dynamic, c.kept) << c.name << " " << with_test;
        }
    }
}
