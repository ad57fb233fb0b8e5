// Doctest subjects, alias resolution and coverage diagnostics on small projects on disk.
#include "collect/doctest/coverage.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../../temp_dir.hpp"

#include "collect/doctest/alias.hpp"
#include "collect/doctest/coverage_detail.hpp"
#include "collect/doctest/subjects.hpp"
#include "discovery/python_ast.hpp"

namespace vornale::collect::doctest {
namespace {

namespace fs = std::filesystem;
namespace se = config::scope_entry;

using vornale::test_files::TempDir;

// A source that does not parse is recorded as a failure of the calling test, and the helper then
// returns an empty list, so the caller goes on without reading a missing parse result.
std::vector<Subject> subjects_of(const std::string& source, const std::string& module = "m") {
    auto parsed = discovery::python_ast::parse_source(source);
    EXPECT_TRUE(parsed) << source;
    return parsed ? enumerate_subjects(parsed->body, module, "m.py") : std::vector<Subject>{};
}

std::vector<std::string> names(const std::vector<Subject>& subjects) {
    std::vector<std::string> out;
    for (const auto& s : subjects) out.push_back(s.name);
    return out;
}

// Works from source text alone, with no project on disk. It pins which top-level names become
// subjects, in what order, and what kind of source is attached to them.
TEST(DoctestSubjects, ExportedNamesAndTheirSources) {
    // The list form of `__all__` sets the order, b before a although a is defined first, and the
    // non-string 3 drops out.
    EXPECT_EQ(names(subjects_of("__all__ = ['b', 'a', 3]\ndef a(): pass\ndef b(): pass\n")),
              (std::vector<std::string>{"b", "a"}));
    // With a tuple the result is a, b, the order of the definitions and not that of the tuple.
    EXPECT_EQ(names(subjects_of("__all__ = ('b', 'a')\ndef a(): pass\ndef b(): pass\n")),
              (std::vector<std::string>{"a", "b"}));
    // Without `__all__`, the underscore name is left out. Of the assignments that follow the
    // class, one subject remains, with an Unknown source, so the names unpacked from `x, y` do not
    // become subjects of their own.
    auto plain = subjects_of("def _private(): pass\nclass Thing: pass\nVALUE = 1\nx, y = 1, 2\n");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0], (Subject{"m.Thing", "Thing", "m.py", std::nullopt, source::Definition{}}));
    EXPECT_EQ(plain[1].source, SubjectSource(source::Unknown{}));

    // Both names are exported, yet the relative import yields no subject. The absolute one is
    // listed under its local name `go`, while its source keeps the original name `run`, which is
    // what a later lookup in pkg.impl needs.
    auto reexports = subjects_of("from .impl import run\nfrom pkg.impl import run as go\n__all__ = ['run', 'go']\n");
    ASSERT_EQ(reexports.size(), 1u);
    EXPECT_EQ(reexports[0].name, "go");
    EXPECT_EQ(reexports[0].source, SubjectSource(source::ReExport{"pkg.impl", "run"}));

    // The right-hand side decides the source: a call gives Call, which carries no name to follow,
    // and a bare name gives Alias with that name.
    auto assigned = subjects_of("def f(): pass\nA = make()\nB = f\n");
    ASSERT_EQ(assigned.size(), 3u);
    EXPECT_EQ(assigned[1].source, SubjectSource(source::Call{}));
    EXPECT_EQ(assigned[2].source, SubjectSource(source::Alias{"f"}));
}

// A directory adds a component when it holds an `__init__.py`, and the climb ends at the first one
// without. For src/pkg/mod.py, pkg has the file and src does not, giving `pkg.mod`; tests has
// none, so its file is plain `test_x`.
TEST(DoctestSubjects, DottedNamesClimbPackages) {
    TempDir dir("dotted");
    dir.write("src/pkg/__init__.py");
    dir.write("src/pkg/mod.py");
    dir.write("tests/test_x.py");
    // A package file in the root itself must not add a component: top.py still gives `top` below.
    dir.write("__init__.py");
    const std::string root = dir.path.string();
    EXPECT_EQ(dotted_path_for_file("src/pkg/mod.py", root), "pkg.mod");
    EXPECT_EQ(dotted_path_for_file("src/pkg/__init__.py", root), "pkg");
    EXPECT_EQ(dotted_path_for_file("tests/test_x.py", root), "test_x");
    EXPECT_EQ(dotted_path_for_file("top.py", root), "top");
}

TEST(DoctestAlias, ResolutionAndItsFailures) {
    TempDir dir("alias");
    // These three files set up the loop: the package imports x from pkg.a, which imports it from
    // pkg.b, which imports it from pkg.a again.
    dir.write("pkg/__init__.py", "from pkg.a import x\n");
    dir.write("pkg/a.py", "from pkg.b import x\n");
    dir.write("pkg/b.py", "from pkg.a import x\n");
    // pkg.mod exists both as a package and as a plain file, so the resolver has to choose. The
    // first check below expects the package.
    dir.write("pkg/mod/__init__.py", "def f():\n    '''pkg doc'''\n");
    dir.write("pkg/mod.py", "def f():\n    '''file doc'''\n");
    dir.write("src/lib/util.py", "from typing import overload\n"
                                 "def g(): ...\n"
                                 "def g():\n    '''real'''\n"
                                 "h = g\n"
                                 "k = make()\n");
    dir.write("lib/python/deep/x.py", "def f(): pass\n");
    dir.write("broken.py", "def f(:\n");
    ModuleRoot root{dir.path.string(), false};

    EXPECT_EQ(root.resolve("pkg.mod"), dir.path / "pkg/mod/__init__.py");
    EXPECT_EQ(root.resolve("lib.util"), dir.path / "src/lib/util.py");
    // Although lib/python/deep/x.py exists, this root does not look below `lib/python`, whereas it
    // did look below `src`.
    EXPECT_EQ(root.resolve("deep.x"), std::nullopt);

    auto cycle = resolve_alias(root, source::ReExport{"pkg.a", "x"}, "pkg");
    ASSERT_FALSE(cycle);
    // The chain starts with the first lookup and names each step once; coming back to pkg.a.x ends
    // the walk without adding it again. `std::get` throws on another alternative, so this line
    // checks the kind of error as well.
    EXPECT_EQ(std::get<alias_error::Cycle>(cycle.error()).chain, (std::vector<std::string>{"pkg.a.x", "pkg.b.x"}));

    auto stubbed = resolve_alias(root, source::Alias{"g"}, "lib.util");
    ASSERT_TRUE(stubbed);
    EXPECT_EQ(stubbed->docstring, "real");
    EXPECT_EQ(stubbed->line, 3u);
    // Two hops: the re-export leads to h in lib.util, and `h = g` leads on to g in the same
    // module. The path returned is that of the file holding the definition, not of the module that
    // asked.
    auto chained = resolve_alias(root, source::ReExport{"lib.util", "h"}, "other");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->path, (dir.path / "src/lib/util.py").string());

    auto shape = resolve_alias(root, source::ReExport{"lib.util", "k"}, "other");
    ASSERT_FALSE(shape);
    // `at` names the place where following stopped, lib.util.k, and not the module `other` from
    // which the lookup began.
    EXPECT_EQ(std::get<alias_error::UnknownShape>(shape.error()).at, "lib.util.k");
    EXPECT_TRUE(std::holds_alternative<alias_error::UnknownShape>(
        resolve_alias(root, source::Call{}, "here").error()));
    EXPECT_EQ(std::get<alias_error::NotDefined>(resolve_alias(root, source::ReExport{"pkg.mod", "nope"}, "m").error()).name,
              "nope");
    EXPECT_EQ(std::get<alias_error::ModuleNotFound>(resolve_alias(root, source::ReExport{"gone", "x"}, "m").error()).module,
              "gone");
    // A file that is found but cannot be parsed has its own error, distinct from ModuleNotFound,
    // so the two causes can be told apart.
    EXPECT_TRUE(std::holds_alternative<alias_error::ParseFailed>(
        resolve_alias(root, source::ReExport{"broken", "f"}, "m").error()));
}

TEST(DoctestCoverage, SplitKeepsOrderAndFormsMessages) {
    // The entries cover the deciding factors: severity, code, and how much of the location is
    // present. The codes include the plain `doctest.coverage` and two that extend it with a dot.
    std::vector<DiagnosticEntry> in = {
        {Severity::Error, "doctest.coverage", "`m.f` missing", "pkg/util.py", 12},
        {Severity::Warning, "doctest.coverage", "`m.g` missing", "pkg/util.py", 3},
        {Severity::Error, "other.code", "kept", std::nullopt, std::nullopt},
        {Severity::Error, "doctest.coverage.stale-skip", "skip entry 'x.py' stale", std::nullopt, std::nullopt},
        {Severity::Error, "doctest.coverage.analysis", "half located", "a.py", std::nullopt},
    };
    // Errors whose code is `doctest.coverage` or begins with it go left. A warning with the same
    // code and an error with another code both stay in the rest, and each half keeps the input
    // order.
    auto [errors, rest] = split_coverage_diagnostics(in);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].text(), "`m.f` missing (pkg/util.py:12)");
    EXPECT_EQ(errors[1].text(), "skip entry 'x.py' stale");
    // The location is appended when both file and line are known. This entry has a file but no
    // line, so its text is the bare message.
    EXPECT_EQ(errors[2].text(), "half located");
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0], in[1]);
    EXPECT_EQ(rest[1], in[2]);
}

// A project in its own temporary directory, with a config rooted there. Strict mode starts as
// Abort, which makes findings errors, and the doctest config starts out default-made until
// `doctest()` replaces it.
struct CoverageProject {
    TempDir dir{"coverage"};
    config::Config config;
    CoverageProject() {
        config.rootdir = dir.path.string();
        config.markers.strict = config::StrictMode::Abort;
        config.doctest = std::make_shared<const config::DoctestConfig>();
    }
    // The config holds a pointer to const, so the settings are replaced as a whole: a call that
    // leaves out `skip` also clears skip entries from an earlier call.
    void doctest(std::optional<config::DoctestScope> scope, std::vector<config::ScopeEntry> skip = {}) {
        config.doctest = std::make_shared<const config::DoctestConfig>(config::DoctestConfig{std::move(scope), std::move(skip)});
    }
    std::vector<std::string> run() const {
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dir.path))
            if (e.is_regular_file() && e.path().extension() == ".py") files.push_back(e.path().string());
        // Directory iteration has no specified order. Sorting gives the collector the same input
        // on each run, which the exact lists expected below rely on.
        std::sort(files.begin(), files.end());
        std::vector<std::string> out;
        for (const auto& d : collect_coverage_diagnostics(files, config)) {
            // Flattens a finding to one comparable string, such as `E doctest.coverage <message>
            // @pkg/util.py:7`. File and line are added independently, so a finding without a
            // location ends after its message.
            std::string line = std::string(d.severity == Severity::Error ? "E " : "W ") + d.context + " " + d.message;
            if (d.file) line += " @" + *d.file;
            if (d.line) line += ":" + std::to_string(*d.line);
            out.push_back(line);
        }
        return out;
    }
};

const char* kGood = "def good():\n    '''Do.\n\n    Examples:\n        >>> good()\n    '''\n";

TEST(DoctestCoverage, PublicScopeFindings) {
    CoverageProject p;
    // Of the three exports, `run` leads to a documented function in pkg.impl and passes, and
    // `_hidden` is not reported despite being exported and undocumented. `Later` is a list, a
    // shape that cannot be followed, and gives the analysis finding.
    p.dir.write("pkg/__init__.py", "from pkg.impl import run\n__all__ = ['run', '_hidden', 'Later']\n"
                                   "def _hidden(): pass\nLater = [1]\n");
    p.dir.write("pkg/impl.py", "__all__ = ['run']\ndef run():\n    '''Run.\n\n    Examples:\n        >>> run()\n    '''\n");
    // After the six lines of kGood, header_only starts at 7, no_header at 11 and bare at 15.
    // `made` comes from a call and gives no finding, unlike the list assigned to `Later`.
    p.dir.write("pkg/util.py", std::string(kGood) +
                                   "def header_only():\n    '''Examples:\n    nothing runnable\n    '''\n"
                                   "def no_header():\n    '''>>> 1\n    1\n    '''\n"
                                   "def bare(): pass\n"
                                   "made = factory()\n");
    // This function is undocumented but in an underscore module, so the public scope leaves it
    // out. The test file, the conftest and the file under build/ below give no findings either.
    p.dir.write("pkg/_private.py", "def f(): pass\n");
    p.dir.write("pkg/broken.py", "def f(:\n");
    p.dir.write("tests/test_x.py", "def test_a(): pass\n");
    p.dir.write("tests/conftest.py", "def helper(): pass\n");
    p.dir.write("build/gen.py", "def gen(): pass\n");
    p.doctest(config::DoctestScopePublic{});
    // The parse error comes first, followed by the analysis finding and the missing examples. The
    // analysis finding carries an absolute path, while the others are relative to the root.
    EXPECT_EQ(p.run(), (std::vector<std::string>{
        "E doctest.coverage.parse-error `pkg/broken.py` could not be parsed (syntax error or I/O error) — its "
        "definitions are invisible to doctest coverage @pkg/broken.py:1",
        "E doctest.coverage.analysis `pkg.Later` unknown export shape — cannot check coverage @" +
            (p.dir.path / "pkg/__init__.py").string() + ":1",
        "E doctest.coverage `pkg.util.header_only` has `Examples:` header but no `>>>` block — add at least one "
        "runnable example @pkg/util.py:7",
        "E doctest.coverage `pkg.util.no_header` missing `Examples:` header — add an `Examples:` section with a "
        "`>>>` block @pkg/util.py:11",
        "E doctest.coverage `pkg.util.bare` missing `Examples:` header — add an `Examples:` section with a `>>>` "
        "block @pkg/util.py:15",
    }));

    // Enforce makes the same findings warnings; off or no doctest table makes none.
    p.config.markers.strict = config::StrictMode::Enforce;
    EXPECT_EQ(p.run().front().substr(0, 2), "W ");
    p.config.markers.strict = config::StrictMode::Off;
    EXPECT_TRUE(p.run().empty());
    // An unset strict mode acts like Off here, even though the doctest settings made above are
    // still in place.
    p.config.markers.strict.reset();
    EXPECT_TRUE(p.run().empty());
}

TEST(DoctestCoverage, ScopeAndSkipEntries) {
    CoverageProject p;
    p.dir.write("pkg/__init__.py");
    p.dir.write("pkg/util.py", std::string(kGood) + "def bad(): pass\n"
                               "class Box:\n    def open(self):\n        '''Examples:\n        >>> 1\n        '''\n"
                               "    def shut(self): pass\n");
    p.dir.write("pkg/_private.py", "__all__ = ['_x']\ndef _x(): pass\n");
    p.dir.write("pkg/broken.py", "def f(:\n");
    p.dir.write("other/thing.py", "def t(): pass\n");
    // An explicit list replaces the public scope, so the private `_x` is judged once it is named.
    // The skip entries then take out `bad` and other/thing.py, although scope entries cover both.
    p.doctest(std::vector<config::ScopeEntry>{se::File{"pkg/util.py"}, se::Member{"pkg/util.py", "Box", "shut"},
                                              se::Member{"pkg/util.py", "Box", "open"}, se::Symbol{"pkg/_private.py", "_x"},
                                              se::File{"pkg/missing.py"}, se::Symbol{"pkg/broken.py", "f"},
                                              se::Directory{"other/"}},
              {se::Symbol{"pkg/util.py", "bad"}, se::Symbol{"pkg/util.py", "nothing"}, se::File{"other/thing.py"}});
    // Findings on code come first, then scope entries, then skip entries. The broken file appears
    // twice, once for itself and once for the entry `pkg/broken.py::f` that cannot be judged.
    // `shut` is reported once although two scope entries name its file.
    EXPECT_EQ(p.run(), (std::vector<std::string>{
        "E doctest.coverage.parse-error `pkg/broken.py` could not be parsed (syntax error or I/O error) — its "
        "definitions are invisible to doctest coverage @pkg/broken.py:1",
        "E doctest.coverage `pkg._private._x` missing `Examples:` header — add an `Examples:` section with a `>>>` "
        "block @pkg/_private.py:2",
        "E doctest.coverage `pkg.util.Box` missing `Examples:` header — add an `Examples:` section with a `>>>` "
        "block @pkg/util.py:8",
        "E doctest.coverage `pkg.util.Box.shut` missing `Examples:` header — add an `Examples:` section with a "
        "`>>>` block @pkg/util.py:13",
        "E doctest.coverage.stale-scope scope entry 'pkg/missing.py' names a path that does not exist (remove the "
        "entry or fix the path)",
        "E doctest.coverage.parse-error scope entry 'pkg/broken.py::f' names a file that could not be parsed (fix "
        "the file so coverage can judge this entry)",
        "E doctest.coverage.stale-skip skip entry 'pkg/util.py::nothing' matched no coverage subjects (remove it, "
        "or check the symbol name)",
    }));
}

TEST(DoctestCoverage, EntriesOutsideTheTestTree) {
    CoverageProject p;
    p.dir.write("src/pkg/mod.py", kGood);
    p.dir.write("docs/x.py", "def f(): pass\n");
    // `run()` still hands over every .py file, docs/x.py included; this setting alone puts docs
    // outside the declared tree.
    p.config.paths.testpaths = {(p.dir.path / "src").string()};
    // The src/pkg/ entry matches a function that has no finding to suppress and still is not
    // stale: matching a subject is enough. The docs entry gets its own message, because no change
    // to that file could make it match.
    p.doctest(config::DoctestScopePublic{}, {se::File{"docs/x.py"}, se::Directory{"src/pkg/"}});
    EXPECT_EQ(p.run(), (std::vector<std::string>{
        "E doctest.coverage.stale-skip skip entry 'docs/x.py' is outside the declared test tree, so it can never "
        "match (add it to testpaths, or remove the entry)",
    }));
}

}  // namespace
}  // namespace vornale::collect::doctest
