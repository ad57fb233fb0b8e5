// Our syntax tree against CPython's `ast`: over the interpreter's standard library and a directory
// of recent-syntax samples, the accept/reject verdict (`compile`) and the lines of every def, class,
// block and assert must agree.
#include <Python.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/python_ast.hpp"

namespace fs = std::filesystem;
using namespace vornale::discovery;
using namespace vornale::discovery::syntax;

namespace {

// Compiling comes first because it refuses code that parsing alone accepts, such as a return
// outside a function. Each node becomes a line of text like "def f 3-9" or "assert 12 True", and
// collect has to build the same text byte for byte. Async and starred forms share the plain form's
// name. An elif is an If nested in its parent here, so it has a line of its own. The list is
// sorted because ast.walk and collect visit nodes in different orders.
const char* kOracle = R"PY(
import ast

_BLOCKS = {"If": "If", "For": "For", "AsyncFor": "For", "While": "While", "Try": "Try", "TryStar": "Try",
           "With": "With", "AsyncWith": "With", "Match": "Match"}

def _verdict(source):
    try:
        compile(source, "<sample>", "exec", dont_inherit=True)
        tree = ast.parse(source)
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return None
    out = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            out.append(f"def {node.name} {node.lineno}-{node.end_lineno}")
        elif isinstance(node, ast.ClassDef):
            out.append(f"class {node.name} {node.lineno}-{node.end_lineno}")
        elif type(node).__name__ in _BLOCKS:
            out.append(f"{_BLOCKS[type(node).__name__]} {node.lineno}-{node.end_lineno}")
        elif isinstance(node, ast.Assert):
            out.append(f"assert {node.lineno} {node.msg is not None}")
    return sorted(out)
)PY";

// Holds one owned reference to the Python function, so an instance must be created and destroyed
// while the interpreter is running.
struct Oracle {
    PyObject* fn = nullptr;
    Oracle() {
        PyObject* globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyObject* r = PyRun_String(kOracle, Py_file_input, globals, globals);
        Py_XDECREF(r);
        fn = PyDict_GetItemString(globals, "_verdict");
        // The dictionary only lends the function. Taking a reference keeps it alive once globals
        // is released, and the function itself keeps its globals alive.
        Py_XINCREF(fn);
        Py_DECREF(globals);
    }
    ~Oracle() { Py_XDECREF(fn); }

    // nullopt: rejected.
    std::optional<std::vector<std::string>> operator()(const std::string& source) const {
        // Bytes rather than str leave the encoding declaration and byte order mark to CPython, and
        // the explicit size keeps embedded null bytes.
        PyObject* arg = PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size()));
        if (arg == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        PyObject* r = PyObject_CallOneArg(fn, arg);
        Py_DECREF(arg);
        // An exception that _verdict does not catch also counts as a rejection. It is cleared so
        // that it does not stay pending into the next call.
        if (r == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        std::optional<std::vector<std::string>> out;
        // An accepted file without any listed node gives an empty list, which must stay distinct
        // from None.
        if (r != Py_None) {
            out.emplace();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(r); ++i) out->push_back(PyUnicode_AsUTF8(PyList_GET_ITEM(r, i)));
        }
        Py_DECREF(r);
        return out;
    }
};

// Walks depth first and appends the text form of each def, class, block and assert. The caller
// sorts.
void collect(Body body, const python_ast::LineIndex& idx, std::vector<std::string>& out) {
    for (const Stmt* s : body) {
        // A range of 10 to 20 ends on the line of byte 19. An empty range uses its start, since
        // one byte less would fall before it.
        auto lines = [&](Range r) {
            // The end offset is one past the last byte.
            return std::to_string(python_ast::offset_to_line(idx, r.start)) + "-" +
                   std::to_string(python_ast::offset_to_line(idx, r.end > r.start ? r.end - 1 : r.start));
        };
        if (const auto* f = s->as<FunctionDef>())
            out.push_back("def " + std::string(f->name) + " " + lines(f->range));
        else if (const auto* c = s->as<ClassDef>())
            out.push_back("class " + std::string(c->name) + " " + lines(c->range));
        else if (s->kind == StmtKind::If || s->kind == StmtKind::For || s->kind == StmtKind::AsyncFor ||
                 s->kind == StmtKind::While || s->kind == StmtKind::Try || s->kind == StmtKind::TryStar ||
                 s->kind == StmtKind::With || s->kind == StmtKind::AsyncWith || s->kind == StmtKind::Match) {
            // The order here is tied to the index chain below, whose final 8 stands for Match
            // because the condition above admits nothing else. A new block kind needs a place in
            // all three and in _BLOCKS.
            static const char* names[] = {"If", "For", "For", "While", "Try", "Try", "With", "With", "Match"};
            int i = s->kind == StmtKind::If ? 0 : s->kind == StmtKind::For ? 1 : s->kind == StmtKind::AsyncFor ? 2
                  : s->kind == StmtKind::While ? 3 : s->kind == StmtKind::Try ? 4 : s->kind == StmtKind::TryStar ? 5
                  : s->kind == StmtKind::With ? 6 : s->kind == StmtKind::AsyncWith ? 7 : 8;
            out.push_back(std::string(names[i]) + " " + lines(s->range));
        }
        else if (const auto* a = s->as<Assert>())
            out.push_back("assert " + std::to_string(python_ast::offset_to_line(idx, a->range.start)) + " " +
                          (a->msg ? "True" : "False"));
        // Runs for each statement, whatever branch it took, so a def inside an if inside a class
        // is reached.
        collect(python_ast::compound_children(*s), idx, out);
    }
}

std::optional<std::vector<std::string>> ours(const fs::path& path) {
    auto parsed = python_ast::parse_file(path);
    if (!parsed) return std::nullopt;
    std::vector<std::string> out;
    collect(parsed->module.body, parsed->module.lines, out);
    // Byte order of UTF-8 equals the code point order Python sorts by, so both lists line up for
    // the equality check and for set_difference, which needs sorted input.
    std::sort(out.begin(), out.end());
    return out;
}

// Binary mode hands CPython the file's bytes with line endings untouched.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Report {
    int files = 0;
    std::vector<std::string> mismatches;
};

// Adds to the report instead of failing at once, so one run shows every file that differs.
void compare_tree(const fs::path& root, const Oracle& oracle, Report& report) {
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        // Installed packages are not part of the library under comparison. Cancelling the pending
        // descent skips the whole folder while the walk goes on with its siblings.
        if (it->is_directory() && (it->path().filename() == "site-packages" || it->path().filename() == "__pycache__")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() == ".py") files.push_back(it->path());
    }
    // Directory order is unspecified; sorting keeps the report the same from run to run.
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
        std::string rel = fs::relative(p, root).generic_string();
        ++report.files;
        auto want = oracle(read(p));
        auto got = ours(p);
        // Two rejections agree. The lists are compared only when both sides accept, which also
        // guards the dereference.
        bool same = want.has_value() == got.has_value() && (!want || *want == *got);
        if (same) continue;
        std::string what = rel + ": CPython " + (want ? "accepts" : "rejects") + ", we " + (got ? "accept" : "reject");
        if (want && got) {
            std::vector<std::string> a, b;
            std::set_difference(want->begin(), want->end(), got->begin(), got->end(), std::back_inserter(a));
            std::set_difference(got->begin(), got->end(), want->begin(), want->end(), std::back_inserter(b));
            what += " (CPython only: " + (a.empty() ? std::string("-") : a.front()) +
                    "; ours only: " + (b.empty() ? std::string("-") : b.front()) + ")";
        }
        report.mismatches.push_back(what);
    }
}

// Prints at most 40 entries, so a broad disagreement stays readable.
std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size() && i < 40; ++i) out += "  " + v[i] + "\n";
    return out;
}

// Asks the embedded interpreter for its own library, so the sources match the version that judges
// them.
fs::path stdlib_dir() {
    PyObject* sysconfig = PyImport_ImportModule("sysconfig");
    PyObject* r = PyObject_CallMethod(sysconfig, "get_path", "s", "stdlib");
    fs::path out = PyUnicode_AsUTF8(r);
    Py_DECREF(r);
    Py_DECREF(sysconfig);
    return out;
}

}  // namespace

TEST(ParserDifferential, SyntaxSamplesAgreeWithCPython) {
    Oracle oracle;
    Report report;
    compare_tree(fs::path(VORNALE_TEST_DATA) / "syntax", oracle, report);
    // A tree without Python files would give no mismatches and pass, so a minimum count is
    // required.
    EXPECT_GT(report.files, 5);
    std::printf("samples: %d files\n", report.files);
    EXPECT_TRUE(report.mismatches.empty()) << join(report.mismatches);
}

TEST(ParserDifferential, StandardLibraryAgreesWithCPython) {
    Oracle oracle;
    Report report;
    compare_tree(stdlib_dir(), oracle, report);
    EXPECT_GT(report.files, 500);
    std::printf("stdlib: %d files\n", report.files);
    EXPECT_TRUE(report.mismatches.empty()) << report.mismatches.size() << " of " << report.files << " files differ:\n"
                                           << join(report.mismatches);
}
