/*
 * Exercises the Python syntax-tree layer through gtest, feeding it small Python sources held as
 * byte strings. One group checks which texts are accepted, from a string or from a file, and how
 * the parser's verdict can differ from the compiler's. Another pins positions: ranges are byte
 * offsets into the UTF-8 text, and a table of line starts turns an offset into a line number. The
 * last group takes parsed modules and runs the helpers that flatten compound statements, find test
 * functions and read mark decorators. Sources go in through parse_source, parse_file or the local
 * parse helper, and the expected trees are written out by hand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/python_ast.hpp"

using namespace vornale::discovery;
using namespace vornale::discovery::syntax;
namespace pa = vornale::discovery::python_ast;

namespace {

// Each header sits one space deeper than the one before, so n headers need n indentation levels:
// nested_ifs(2) gives "if x:", " if x:" and "  pass". The table below uses it to pin the
// tokenizer's limit, where 99 levels pass and 100 are refused.
std::string nested_ifs(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(i, ' ') + "if x:\n";
    return s + std::string(n, ' ') + "pass\n";
}

// The parser alone: the shapes below need not pass the compiler's checks.
Module parse(std::string_view src) {
    auto m = pa::parse_source(src, pa::Check::Parse);
    EXPECT_TRUE(m.has_value()) << src;
    // gtest's fatal assertions need a function returning void, so a failed parse is recorded as a
    // plain failure and an empty Module goes back. Where a caller asserts the module's size, that
    // check then stops the test before it indexes the body.
    return m ? std::move(*m) : Module{};
}

}  // namespace

// Runs parse_source with its default check, which includes the compiler's verdict: a bare "return
// 1" is refused here, although Check::Parse accepts it further down.
TEST(PythonAst, AcceptRejectTable) {
    struct Case {
        std::string source;
        bool accepted;
    };
    // Sources are std::string because one row holds a NUL byte: its length of 7 is given
    // explicitly, since a plain C string would end after the newline and be valid Python. Limits
    // are pinned from both sides, such as 200 nested parentheses accepted and 201 refused, or an
    // attribute chain of 1000 kept and one of 100000 refused.
    const std::vector<Case> cases = {
        {"", true},
        {"\xEF\xBB\xBFx = 1\n", true},
        {"x = 1\n", true},
        {"x = (1\n", false},
        {"for x in y:\npass\n", false},        // missing indented block
        {"x = 1\n  y = 2\n", false},           // unexpected indent
        {"if a:\n        x\n    y\n", false},  // inconsistent dedent
        {"def f():\n    a = 1\n      b = 2\n", false},
        {"def f():\n\tx = 1\n        y = 2\n", false},  // tab and spaces mixed inconsistently
        {"if x: a = 1; b = 2\n", true},
        {"print \"x\"\n", false},
        {"exec \"code\"\n", false},
        {"print >>f, x\n", true},  // a shift inside a tuple in Python 3
        {"with (\n    manager() as x\n):\n    pass\n", true},
        {"from __future__ import annotations, division\n", true},
        {"from __future__ import braces\n", false},
        {"\xEF\xBB\xBF# coding: utf-8\nx = 1\n", true},
        {"\xEF\xBB\xBF#!/usr/bin/env python\n# -*- coding: latin-1 -*-\nx = 1\n", false},
        {"x = `a`\n", false},
        {"x = (a as b)\n", false},
        {"async = 1\n", false},
        {"x = 0777\n", false},
        {"x = 00 + 0_0 + 0o777 + 0x_ff + 1_000.5e-3j\n", true},
        {"x = 10L\n", false},
        {"x = b\"x\" \"y\"\n", false},
        {"x = b\"\\xff\" b'y'\n", true},
        {"x = b\"\xc3\xa9\"\n", false},  // bytes hold ASCII only
        {"x = '\\x4'\n", false},
        {"x = 1 \xff\n", false},  // invalid UTF-8
        {std::string("x = 1\n\0", 7), false},
        {"class A:\n# comment only\nx = 1\n", false},
        {"x: int = y = 1\n", false},
        {"match = 1\ncase = 2\ntype = 3\n", true},
        {"type X[T] = list[T]\n", true},
        {"with (open(a) as f, open(b) as g):\n    pass\n", true},
        {"try:\n    pass\nexcept* E as e:\n    pass\n", true},
        {"x = t'{a}'\n", true},
        {"x = f\"{f\"{y[\"k\"]}\"}\"\n", true},
        {"x = " + std::string(200, '(') + "1" + std::string(200, ')') + "\n", true},
        {"x = " + std::string(201, '(') + "1" + std::string(201, ')') + "\n", false},
        {nested_ifs(99), true},
        {nested_ifs(100), false},
        // Hostile nesting is refused by CPython, never a stack overflow; deep chains it accepts
        // are kept (the copy stops descending at a fixed depth).
        {"x = " + std::string(100000, '(') + "1" + std::string(100000, ')') + "\n", false},
        {"x = " + std::string(100000, '[') + std::string(100000, ']') + "\n", false},
        {"x = y" + [] { std::string s; for (int i = 0; i < 100000; ++i) s += ".a"; return s; }() + "\n", false},
        {"x = y" + [] { std::string s; for (int i = 0; i < 1000; ++i) s += ".a"; return s; }() + "\n", true},
        {"x = 1" + [] { std::string s; for (int i = 0; i < 1000; ++i) s += " + 1"; return s; }() + "\n", true},
        {"x = " + std::string(1000, '-') + "1\n", true},
        // What CPython accepts...
        {"def f():\n    t = (1 +\n2)\n", true},
        {"@a\n    # @b\ndef f(): pass\n", true},
        {"def f[T = int](): pass\n", true},
        {"try:\n    pass\nexcept* A, B:\n    pass\n", true},
        {"try:\n    pass\nexcept A, B:\n    pass\n", true},
        {"x = 1\ry = 2\rdef f():\r    return 3\r", true},
        {"if x:\n" + std::string(256, ' ') + "pass\n", true},
        {"# -*- coding: latin-1 -*-\nx = '\xe9'\n", true},
        // ...and what it refuses, in the parser or later in the compiler.
        {"raise E, \"x\"\n", false},
        {"f(a=1, b)\n", false},
        {"x := 1\n", false},
        {"else:\n    pass\n", false},
        {"try:\n    pass\nexcept A, B as e:\n    pass\n", false},
        {"x = f'{x!z}'\n", false},
        {"return 1\n", false},
        {"break\n", false},
        {"await x\n", false},
        {"nonlocal x\n", false},
        {"def f(a, a):\n    pass\n", false},
        {"x = 1\nfrom __future__ import annotations\n", false},
        {"# -*- coding: no-such-codec -*-\nx = 1\n", false},
    };
    for (const Case& c : cases) {
        // A non-fatal check lets the remaining rows run after a mismatch. The message is cut to 80
        // bytes because the largest sources are about 200 KB.
        EXPECT_EQ(pa::parse_source(c.source).has_value(), c.accepted) << c.source.substr(0, 80);
    }
}

TEST(PythonAst, ParseFileFailures) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    fs::path dir = fs::temp_directory_path() / ("vornale-pa-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is returned, so the parse that follows reads the complete text. Binary
    // mode keeps the bytes as given.
    auto write = [&](const char* name, std::string_view text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    };
    EXPECT_FALSE(pa::parse_file(dir / "missing.py"));
    EXPECT_FALSE(pa::parse_file(write("bad_utf8.py", "x = '\xff'\n")));
    EXPECT_FALSE(pa::parse_file(write("syntax.py", "def f(:\n")));
    // A path that exists but is a directory must give an empty result too.
    EXPECT_FALSE(pa::parse_file(dir));
    // A FIFO is refused at once instead of blocking the scan.
    ASSERT_EQ(::mkfifo((dir / "fifo.py").c_str(), 0600), 0);
    // Nothing has opened the FIFO for writing, so an ordinary blocking open for reading would wait
    // for ever: a regression here shows up as a hung test, not a failed expectation.
    EXPECT_FALSE(pa::parse_file(dir / "fifo.py"));
    // An empty file is a success with no statements, which callers can tell apart from the empty
    // optional of a failure.
    auto empty = pa::parse_file(write("empty.py", ""));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->module.empty());
    EXPECT_EQ(empty->source, "");
    auto ok = pa::parse_file(write("ok.py", "x = 1\n"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->source, "x = 1\n");
    EXPECT_EQ(ok->module.size(), 1u);
    fs::remove_all(dir);
}

TEST(PythonAst, LineIndex) {
    // Entry i of the table is the byte where line i + 1 starts, so even empty text has one line,
    // starting at 0.
    EXPECT_EQ(pa::build_line_index(""), (pa::LineIndex{0}));
    auto idx = pa::build_line_index("a\nb\n");
    EXPECT_EQ(idx, (pa::LineIndex{0, 2, 4}));
    EXPECT_EQ(pa::offset_to_line(idx, 0), 1u);
    EXPECT_EQ(pa::offset_to_line(idx, 1), 1u);
    EXPECT_EQ(pa::offset_to_line(idx, 2), 2u);
    EXPECT_EQ(pa::offset_to_line(idx, 3), 2u);
    EXPECT_EQ(pa::offset_to_line(idx, 4), 3u);
    // Lines count from 1, so the 0 given for an empty table cannot be mistaken for a real line.
    EXPECT_EQ(pa::offset_to_line({}, 4), 0u);
    // CPython's line ends: a lone CR ends a line too, and the first line starts after a BOM.
    EXPECT_EQ(pa::build_line_index("a\r\nb"), (pa::LineIndex{0, 3}));
    EXPECT_EQ(pa::build_line_index("a\rb\rc"), (pa::LineIndex{0, 2, 4}));
    // CR followed by LF is one line end, but two CRs are two. The ends fall at bytes 1, 2, 4 and
    // the pair 5 and 6, so the next lines start at 2, 3, 5 and 7.
    EXPECT_EQ(pa::build_line_index("a\r\rb\n\r\n"), (pa::LineIndex{0, 2, 3, 5, 7}));
    EXPECT_EQ(pa::build_line_index("\xEF\xBB\xBF" "a\nb"), (pa::LineIndex{3, 5}));
    // A parsed tree carries that table, and its statements' lines come from it.
    auto cr_only = pa::parse_source("def f(encoding=None):\r    pass\rdef g():\r    pass\r");
    ASSERT_TRUE(cr_only);
    EXPECT_EQ(cr_only->lines, (pa::LineIndex{0, 22, 31, 40, 49}));
    ASSERT_EQ(cr_only->body.size(), 2u);
    EXPECT_EQ(pa::offset_to_line(cr_only->lines, cr_only->body[1]->range.start), 3u);
}

// The parser alone takes what only the compiler refuses; `Compile` gives the import's verdict.
TEST(PythonAst, ParseAndCompileVerdicts) {
    // These three are well formed as grammar and fail on meaning: a return outside a function, a
    // repeated parameter name and an unknown future feature.
    for (std::string_view src : {"return 1\n", "def f(a, a):\n    pass\n", "x = 1\nfrom __future__ import braces\n"}) {
        EXPECT_TRUE(pa::parse_source(src, pa::Check::Parse).has_value()) << src;
        EXPECT_FALSE(pa::parse_source(src, pa::Check::Compile).has_value()) << src;
    }
    EXPECT_FALSE(pa::parse_source("def f(:\n", pa::Check::Parse).has_value());
}

// A coding declaration is honoured as the import honours it: the text comes back as UTF-8 and
// offsets count its bytes, so slices and string values agree.
TEST(PythonAst, DeclaredEncodings) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("vornale-enc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        std::string encoding;
        std::string bytes;  // the value of `s`, in that encoding
        std::string utf8;   // the same value in UTF-8
    };
    // The values change length when converted, which is what makes wrong offsets visible: the
    // three latin-1 bytes become five, and the two cp1252 bytes also become five, as the euro sign
    // alone takes three.
    for (const Case& c : {Case{"latin-1", "\xe9t\xe9", "\xc3\xa9t\xc3\xa9"}, Case{"cp1252", "\x80\xe9", "\xe2\x82\xac\xc3\xa9"},
                          Case{"utf-8", "\xc3\xa9", "\xc3\xa9"}}) {
        std::string file = "# -*- coding: " + c.encoding + " -*-\ns = '" + c.bytes + "'\ndef test_x():\n    \"Doc " +
                           c.bytes + ".\"\n";
        std::ofstream(dir / "t.py", std::ios::binary) << file;
        auto parsed = pa::parse_file(dir / "t.py");
        ASSERT_TRUE(parsed) << c.encoding;
        const auto* assign = parsed->module.body[0]->as<Assign>();
        ASSERT_NE(assign, nullptr);
        EXPECT_EQ(assign->value->as<Constant>()->text, c.utf8) << c.encoding;
        Range r = assign->value->range;
        // The slice is taken from the returned source, not from the bytes in the file, and the
        // constant's range includes its quotes while its text does not.
        EXPECT_EQ(parsed->source.substr(r.start, r.end - r.start), "'" + c.utf8 + "'") << c.encoding;
        const auto* f = parsed->module.body[1]->as<FunctionDef>();
        ASSERT_NE(f, nullptr);
        // The function follows the converted string, so an offset counted in file bytes would
        // miss: in the latin-1 case "def" starts two bytes later in the UTF-8 text than in the
        // file.
        EXPECT_EQ(parsed->source.substr(f->range.start, 3), "def");
        EXPECT_EQ(f->body[0]->as<ExprStmt>()->value->as<Constant>()->text, "Doc " + c.utf8 + ".");
    }
    // Without a declaration the bytes must be UTF-8.
    std::ofstream(dir / "t.py", std::ios::binary) << "s = '\xe9'\n";
    EXPECT_FALSE(pa::parse_file(dir / "t.py"));
    fs::remove_all(dir);
}

// Columns are UTF-8 bytes of their line, and lines end where CPython's tokenizer ends them, so
// ranges slice exactly what was written.
TEST(PythonAst, RangesCountBytes) {
    // Packs the things that can shift an offset into one source: a BOM, two-byte characters ahead
    // of a second statement on the same line, a line break inside parentheses, and both CRLF and
    // lone CR line ends. The y starts at byte 15: 3 for the BOM plus a byte column of 12, where
    // counting characters would give 10.
    std::string src = "\xEF\xBB\xBFx = '\xc3\xa9\xc3\xa9'; y = f(\n    'z')\r\n@d\rdef g(): pass\r";
    auto m = pa::parse_source(src);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 3u);
    auto slice = [&](Range r) { return src.substr(r.start, r.end - r.start); };
    EXPECT_EQ(slice(m->body[0]->range), "x = '\xc3\xa9\xc3\xa9'");
    EXPECT_EQ(slice(m->body[1]->range), "y = f(\n    'z')");
    const auto* g = m->body[2]->as<FunctionDef>();
    ASSERT_NE(g, nullptr);
    // A decorated function's range starts at its def, not at the decorator, and the decorator's
    // own range leaves out the "@".
    EXPECT_EQ(slice(g->range), "def g(): pass");
    EXPECT_EQ(slice(g->decorator_list[0]->range), "d");
}

TEST(PythonAst, CompoundChildren) {
    Module m = parse(
        "try:\n    a = 1\nexcept E:\n    b = 2\nelse:\n    c = 3\nfinally:\n    d = 4\n"
        "for x in y:\n    e = 1\nelse:\n    f = 2\n"
        "g = 1\n"
        "if a:\n    h = 1\nelif b:\n    i = 1\nelse:\n    j = 1\n"
        "match x:\n    case 1:\n        k = 1\n    case _:\n        l = 1\n");
    ASSERT_EQ(m.size(), 5u);
    // Joins the assigned names so that one string shows both which children came back and their
    // order. A statement that is not an assignment prints its kind in angle brackets, so a stray
    // child is visible in the failure message.
    auto names = [](const std::vector<const Stmt*>& stmts) {
        std::string out;
        for (const Stmt* s : stmts) {
            const auto* a = s->as<Assign>();
            out += a ? std::string(a->targets[0]->as<Name>()->id) : std::string("<") + std::to_string(int(s->kind)) + ">";
        }
        return out;
    };
    EXPECT_EQ(m.body[0]->kind, StmtKind::Try);
    // Children come back in source order as one flat list: the try body, the handlers, the else
    // part, then the finally part.
    EXPECT_EQ(names(pa::compound_children(*m.body[0])), "abcd");
    EXPECT_EQ(names(pa::compound_children(*m.body[1])), "ef");
    EXPECT_TRUE(pa::compound_children(*m.body[2]).empty());
    // elif arrives as an If alone in the else part.
    auto if_children = pa::compound_children(*m.body[3]);
    // The two children are the assignment to h and the nested If. Only one level is opened, so
    // reaching i and j takes a second call on that inner If.
    ASSERT_EQ(if_children.size(), 2u);
    EXPECT_EQ(if_children[1]->kind, StmtKind::If);
    EXPECT_EQ(names(pa::compound_children(*if_children[1])), "ij");
    EXPECT_EQ(names(pa::compound_children(*m.body[4])), "kl");
}

TEST(PythonAst, WalkTestDefs) {
    // Mixes names and places that count with near misses. Just the functions at module level or
    // directly in a module-level class are reported, the function name must start with "test_" and
    // the class name with a capital "Test", so "testing", "MyTest" and "test_class" drop out.
    Module m = parse(
        "def test_(): pass\n"
        "def test(): pass\n"
        "def testing(): pass\n"
        "async def test_async(): pass\n"
        "if x:\n    def test_in_if(): pass\n"
        "def outer():\n    def test_inner(): pass\n"
        "class Test:\n    def test_a(self): pass\n"
        "class Tests:\n    async def test_b(self): pass\n    class TestNested:\n        def test_c(self): pass\n"
        "class MyTest:\n    def test_d(self): pass\n"
        "class test_class:\n    def test_e(self): pass\n"
        "test_alias = outer\n");
    std::vector<std::string> seen;
    pa::walk_test_defs(m.body, [&](const pa::TestDef& d) {
        seen.push_back((d.cls ? std::string(d.cls->name) + "." : std::string()) + std::string(d.def->name) +
                       (d.is_async ? "/async" : ""));
    });
    // Tests inside an if, a function or a nested class are absent, and so is test_alias, which is
    // an assignment and not a def. The order is that of the source.
    EXPECT_EQ(seen, (std::vector<std::string>{"test_", "test_async/async", "Test.test_a", "Tests.test_b/async"}));
}

TEST(PythonAst, MarkNames) {
    // A mark is named by vor.mark or vornale.mark plus one attribute, bare or called once. A
    // missing or longer prefix, a further attribute, a second call or a different case gives no
    // name, and neither does parametrize, although its shape fits.
    Module m = parse(
        "@vor.mark.slow\n@vor.mark.slow(reason='x')\n@vornale.mark.timeout(5)\n@vor.mark.parametrize(x=[1])\n"
        "@mark.slow\n@pkg.vor.mark.slow\n@vor.mark.slow.with_args\n@vor.mark.x()()\n@Vor.mark.y\n"
        "def test_a(): pass\n");
    const auto* f = m.body[0]->as<FunctionDef>();
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    for (const Expr* d : f->decorator_list) {
        auto n = pa::extract_mark_name(*d);
        // The dash keeps one entry per decorator, so a wrong result can be matched to its
        // decorator by position.
        got.push_back(n ? std::string(*n) : "-");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"slow", "slow", "timeout", "-", "-", "-", "-", "-", "-"}));
    EXPECT_TRUE(pa::is_vornale_namespace("vor"));
    EXPECT_TRUE(pa::is_vornale_namespace("vornale"));
    EXPECT_FALSE(pa::is_vornale_namespace("Vor"));

    Module m2 = parse(
        "@vor.mark.slow\ndef test_a(): pass\n"
        "class TestK:\n    @vor.mark.slow\n    @vornale.mark.db\n    def test_b(self): pass\n"
        "@vor.mark.zzz\ndef helper(): pass\n"
        "@vor.mark.parametrize(x=[1])\ndef test_c(x): pass\n");
    // The result is sorted and free of duplicates: slow is written twice and before db, yet
    // appears once and after it. Marks on test methods count, those on helper do not since it is
    // no test, and parametrize is again left out.
    EXPECT_EQ(pa::extract_decorator_marks(m2.body), (std::vector<std::string>{"db", "slow"}));
}

TEST(PythonAst, RangesAndShapes) {
    std::string src =
        "@deco\n"
        "async def test_a(a, /, b: Fixture[X], *args, c: vor.Fixture[Y] = 1, **kw):\n"
        "    x = y = 1\n"
        "    # trailing comment\n"
        "\n"
        "from .. import z\n"
        "from .os import *\n"
        "import a.b as c, d\n"
        "from __future__ import annotations\n"
        "s = 'a\\n' r'\\n' \"\"\"x\r\ny\"\"\"\n";
    // The future import comes after other statements, which the compiler refuses, so this source
    // has to go through the parser alone.
    Module m = parse(src);
    ASSERT_EQ(m.size(), 6u);
    auto idx = pa::build_line_index(src);
    const auto* f = m.body[0]->as<FunctionDef>();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->is_async());
    EXPECT_EQ(pa::offset_to_line(idx, f->range.start), 2u);
    EXPECT_EQ(pa::offset_to_line(idx, f->range.end), 3u);
    EXPECT_EQ(src.substr(f->range.start, 5), "async");
    ASSERT_EQ(f->decorator_list.size(), 1u);
    // The slash splits the parameters: a, before it, is positional only, and b lands in the
    // ordinary list. The c after *args becomes keyword only.
    ASSERT_EQ(f->args.posonlyargs.size(), 1u);
    ASSERT_EQ(f->args.args.size(), 1u);
    EXPECT_EQ(f->args.args[0].name, "b");
    ASSERT_NE(f->args.args[0].annotation, nullptr);
    EXPECT_EQ(f->args.args[0].annotation->kind, ExprKind::Subscript);
    ASSERT_NE(f->args.vararg, nullptr);
    EXPECT_EQ(f->args.vararg->name, "args");
    ASSERT_EQ(f->args.kwonlyargs.size(), 1u);
    EXPECT_EQ(f->args.kwonlyargs[0].name, "c");
    EXPECT_EQ(f->args.kwonlyargs[0].annotation->kind, ExprKind::Subscript);
    ASSERT_NE(f->args.kwarg, nullptr);
    EXPECT_EQ(f->args.kwarg->name, "kw");
    const auto* assign = f->body[0]->as<Assign>();
    ASSERT_NE(assign, nullptr);
    // A chained assignment is one statement with two targets, not two nested assignments.
    EXPECT_EQ(assign->targets.size(), 2u);

    const auto* rel = m.body[1]->as<ImportFrom>();
    ASSERT_NE(rel, nullptr);
    // The level counts the leading dots, and an import with nothing after them has an empty module
    // name.
    EXPECT_EQ(rel->level, 2u);
    EXPECT_EQ(rel->module, "");
    const auto* star = m.body[2]->as<ImportFrom>();
    EXPECT_TRUE(star->is_star());
    EXPECT_EQ(star->module, "os");
    EXPECT_EQ(star->level, 1u);
    const auto* imp = m.body[3]->as<Import>();
    ASSERT_EQ(imp->names.size(), 2u);
    // A dotted name is kept whole, apart from its alias.
    EXPECT_EQ(imp->names[0].name, "a.b");
    EXPECT_EQ(imp->names[0].asname, "c");
    EXPECT_EQ(m.body[4]->as<ImportFrom>()->module, "__future__");
    const auto* s = m.body[5]->as<Assign>();
    const auto* c = s->value->as<Constant>();
    ASSERT_NE(c, nullptr);
    // Adjacent literals arrive as one constant. The first gives "a" and a real newline, the raw
    // one keeps its backslash and "n", and the CRLF inside the triple-quoted one is read as a
    // single newline.
    EXPECT_EQ(c->text, "a\n\\nx\ny");
}
