/*
 * Checks how a run is narrowed by node ids, path targets and a query expression, at two stages.
 * filter_metadata works on prescanned modules and decides which files and conftests stay;
 * select_run_items works on collected items and decides which tests run. The helpers build small
 * inputs in memory, and only the metadata test writes real files, because there the outcome also
 * depends on whether CPython compiles them. The last test holds the item filter to the result of
 * evaluating the same expression against each item's query entry.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/prescan.hpp"
#include "pipeline/transitions/selection.hpp"
#include "query/compile.hpp"
#include "query/eval.hpp"

using namespace vornale;
using namespace vornale::pipeline;

namespace {

// Fills in just what selection reads in these tests: the node id, the markers and the async flag.
// Fixtures are left unset, which is why uses(db) matches none of these items.
TestItemPtr item(std::string_view id, std::vector<std::string> marks = {}, bool is_async = false) {
    auto t = std::make_shared<TestItem>();
    t->node_id = NodeId(id);
    t->markers = MarkerSet::from(marks);
    t->is_async = is_async;
    return t;
}

// Keeps the order of the list, so comparing the result with a literal vector checks the order of
// the kept items as well as their identity.
std::vector<std::string> ids_of(const std::vector<TestItemPtr>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i->node_id.to_owned());
    return out;
}

// `paths` are the path targets of the command line (the files of literal node ids among them).
PipelineShared shared_with(std::optional<std::string> expression, std::vector<std::string> node_ids = {},
                           std::vector<std::string> paths = {}) {
    PipelineShared shared;
    config::cli::RunArgs run;
    run.filter.expression = std::move(expression);
    run.paths = std::move(paths);
    for (auto& id : node_ids) run.node_ids.emplace_back(id);
    shared.command = run;
    // The node ids go into the configuration as well as into the command line arguments, while the
    // expression and the paths are set on the command line only.
    for (auto& id : node_ids) shared.config.filter.node_ids.emplace_back(id);
    return shared;
}

// Stands for one test function as the prescan sees it: a bare name with its own marks, without
// file or parameter id.
discovery::PrescanItem prescanned(std::string name, std::vector<std::string> marks = {}) {
    discovery::PrescanItem item;
    item.name = std::move(name);
    for (auto& m : marks) item.markers.push_back({m, false});
    return item;
}

}  // namespace

TEST(SelectionStep, EntryOfACollectedItem) {
    auto entry = item_to_query_entry(*item("/r/t.py::T::test_a[1]", {"slow", "skip"}, true));
    EXPECT_EQ(entry.size(), 5u);
    EXPECT_EQ(*entry.get("name"), "/r/t.py::T::test_a[1]");
    EXPECT_EQ(*entry.get("source"), "/r/t.py");
    // The marks were given as slow, skip and come out sorted and joined by a comma.
    EXPECT_EQ(*entry.get("mark"), "skip,slow");
    EXPECT_EQ(*entry.get("async"), "true");
    // The fixtures it uses: none here.
    EXPECT_EQ(*entry.get("uses"), "");
}

TEST(SelectionStep, NodeIdsThenExpressionNarrowCollectedItems) {
    std::vector<TestItemPtr> items{item("a.py::test_1", {"slow"}), item("a.py::test_2", {}, true),
                                   item("b.py::test_3", {"slow"}, true), item("b.py::test_4")};
    // The paths come last and have a default, so that the cases without path targets can leave
    // them out.
    struct Case {
        std::optional<std::string> expression;
        std::vector<std::string> node_ids;
        std::vector<std::string> kept;
        std::vector<std::string> paths = {};
    };
    // The node ids act first, and only on files they name. In the sixth case they name both tests
    // of b.py and none of a.py, so all four items go on to mark(slow), which leaves test_1 and
    // test_3. In the last case the sole path a.py is the file of the node id itself, so it does
    // not count as a plain path target and b.py is dropped.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, {}, {"a.py::test_1", "a.py::test_2", "b.py::test_3", "b.py::test_4"}},
             {"mark(slow)", {}, {"a.py::test_1", "b.py::test_3"}},
             {"async()", {}, {"a.py::test_2", "b.py::test_3"}},
             {"uses(db)", {}, {}},
             {"!uses(db) & source(=b.py)", {}, {"b.py::test_3", "b.py::test_4"}},
             // Files no node id names came in through path targets and are not held to the node ids.
             {"mark(slow)", {"b.py::test_3", "b.py::test_4"}, {"a.py::test_1", "b.py::test_3"}, {"a.py", "b.py"}},
             {std::nullopt, {"a.py::test_2"}, {"a.py::test_2", "b.py::test_3", "b.py::test_4"}, {"a.py", "b.py"}},
             {std::nullopt, {"a.py::test_2", "b.py::test_4"}, {"a.py::test_2", "b.py::test_4"}, {"a.py", "b.py"}},
             // Without any plain path target every file is held to the node ids, globs included.
             {std::nullopt, {"*.py::test_2"}, {"a.py::test_2"}},
             {std::nullopt, {"a.py::test_2"}, {"a.py::test_2"}, {"a.py"}},
         }) {
        auto result = select_run_items(items, shared_with(c.expression, c.node_ids, c.paths));
        // ASSERT is needed here, because std::get on the next line would throw if the result held
        // an exit code.
        ASSERT_TRUE(std::holds_alternative<std::vector<TestItemPtr>>(result));
        EXPECT_EQ(ids_of(std::get<std::vector<TestItemPtr>>(result)), c.kept) << c.expression.value_or("(none)");
    }
}

TEST(SelectionStep, InvalidExpressionEndsWithStatusThree) {
    std::vector<TestItemPtr> items{item("a.py::test_1")};
    // One text for each way to fail: an unknown predicate, a missing parenthesis, an empty
    // expression, and a regex whose group is never closed. The empty text is an error too and does
    // not mean "no filter".
    for (auto text : {"bad()", "name(", "", "name(/(/)"}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto result = select_run_items(items, shared_with(std::string(text)));
        // Both streams are joined, so the test does not fix which one carries the message. The
        // captures end before the ASSERT below, which may leave the test early.
        std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<ExitCode>(result)) << text;
        EXPECT_EQ(std::get<ExitCode>(result), 3) << text;
        EXPECT_NE(out.find("×"), std::string::npos) << "the rendered error is reported: " << out;
    }
    EXPECT_EQ(format_dsl_error("bad()", query::DslError{query::dsl::InvalidPredicate{"bad", "tests"}}),
              "  × predicate 'bad' is not valid for resource 'tests'\n  help: valid predicates: name, source, mark, async");
}

TEST(SelectionStep, MetadataFilterKeepsFilesThatCanHoldSelectedTests) {
    // Real files: a file is left out only when CPython compiles it.
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const std::string r = (fs::temp_directory_path() / ("vornale-sel-" + std::to_string(::getpid()))).string();
    for (const char* f : {"/a/test_a.py", "/b/test_b.py", "/c/test_c.py"}) {
        fs::create_directories(fs::path(r + f).parent_path());
        std::ofstream(r + f) << "def test_x():\n    pass\n";
    }
    // Each call builds a fresh pipeline, since filter_metadata takes it by move. The prescan
    // result is written by hand and need not match the files on disk, whose text matters only for
    // the compile check.
    auto run = [&](std::optional<std::string> expression, std::vector<std::string> node_ids,
                  std::vector<std::string> paths = {}) {
        Pipeline p;
        p.shared = shared_with(std::move(expression), std::move(node_ids), std::move(paths));
        p.shared.conftests = {r + "/conftest.py", r + "/a/conftest.py", r + "/b/conftest.py"};
        phase::Prescanned pre;
        pre.modules.push_back({r + "/a/test_a.py", {prescanned("test_x", {"slow"})}, std::nullopt, false, std::nullopt, std::nullopt});
        pre.modules.push_back({r + "/b/test_b.py", {prescanned("test_y")}, std::nullopt, false, std::nullopt, std::nullopt});
        pre.modules.push_back({r + "/c/test_c.py", {}, std::nullopt, true, std::nullopt, std::nullopt});  // unparsable: always kept
        // The mark belongs to the module and not to test_y, so mark(db) can select this file only
        // if module marks are counted for the tests inside.
        pre.module_marks[r + "/b/test_b.py"] = {"db"};
        p.phase = std::move(pre);
        auto result = filter_metadata(std::move(p));
        // EXPECT is used because an ASSERT returns without a value, which a lambda with a result
        // does not allow.
        EXPECT_TRUE(result.has_value());
        auto& next = std::get<Pipeline>(*result);
        return std::make_pair(std::get<phase::MetadataFiltered>(next.phase).files, next.shared.conftests);
    };
    using Files = std::vector<std::string>;
    auto [files, conftests] = run(std::nullopt, {});
    EXPECT_EQ(files, (Files{r + "/a/test_a.py", r + "/b/test_b.py", r + "/c/test_c.py"}));
    EXPECT_EQ(conftests.size(), 3u) << "no filter: conftests untouched";

    std::tie(files, conftests) = run("mark(slow)", {});
    EXPECT_EQ(files, (Files{r + "/a/test_a.py", r + "/c/test_c.py"}));
    // A conftest stays when a kept file lies in or below its directory. With b/test_b.py gone,
    // b/conftest.py goes too, while the one at the root still serves a and c.
    EXPECT_EQ(conftests, (Files{r + "/conftest.py", r + "/a/conftest.py"}));

    std::tie(files, conftests) = run("mark(db)", {});
    EXPECT_EQ(files, (Files{r + "/b/test_b.py", r + "/c/test_c.py"}));

    std::tie(files, conftests) = run("name(", {});
    // The bad expression is not reported at this stage; select_run_items ends the run with status
    // 3 for the same text.
    EXPECT_EQ(files.size(), 3u) << "an expression that does not parse keeps every file";

    // Files no node id names came in through a path argument and stay.
    std::tie(files, conftests) = run(std::nullopt, {r + "/b/test_b.py::test_y[1]"}, {r + "/a", r + "/b/test_b.py"});
    EXPECT_EQ(files, (Files{r + "/a/test_a.py", r + "/b/test_b.py", r + "/c/test_c.py"}));
    // With node ids only, every file is held to them (the unparsable one is kept all the same).
    std::tie(files, conftests) = run(std::nullopt, {r + "/*/test_b.py::test_y"});
    EXPECT_EQ(files, (Files{r + "/b/test_b.py", r + "/c/test_c.py"}));

    // The prescan knows test_y but not its parameter sets, so the id with [1] is matched by
    // function name and keeps the file. No test_z was prescanned in a/test_a.py, so naming it does
    // not keep that file.
    std::tie(files, conftests) = run(std::nullopt, {r + "/b/test_b.py::test_y[1]", r + "/a/test_a.py::test_z"});
    EXPECT_EQ(files, (Files{r + "/b/test_b.py", r + "/c/test_c.py"}));
    EXPECT_EQ(conftests, (Files{r + "/conftest.py", r + "/b/conftest.py"}));

    // A file the filter would leave out but CPython refuses (a compile-time error the parser
    // alone lets through) is imported, so that its error is reported.
    std::ofstream(r + "/a/test_a.py") << "def test_x():\n    pass\nreturn 1\n";
    std::tie(files, conftests) = run("mark(db)", {});
    EXPECT_EQ(files, (Files{r + "/a/test_a.py", r + "/b/test_b.py", r + "/c/test_c.py"}));
    // The files have to exist until the last run call, because the compile check reads them.
    fs::remove_all(r);

    // A default Pipeline is not in the Prescanned phase. The misuse comes back as an error value,
    // not as an exception or an abort.
    auto wrong = filter_metadata(Pipeline{});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message,
              "internal error: entered unreachable code: filter_metadata called outside Prescanned phase");
}

TEST(SelectionStep, FilterAgreesWithTheEntryOfEachItem) {
    // The items cover the awkward ids: a parameter id with a comma and a bracket, a test inside a
    // class, and an id with no "::" at all.
    std::vector<TestItemPtr> items{item("a.py::test_1", {"slow", "skip"}), item("a.py::test_2[x,y]", {}, true),
                                   item("b.py::T::test_3", {"db"}, true), item("nosep")};
    for (auto text : {"mark(skip)", "mark()", "!mark() & async()", "name(/y]$/)", "source(=a.py)",
                      "source('') & !name(=nosep)", "mark(=slow) | name(T::)", "uses() | !uses()"}) {
        // value() throws when the text does not compile, so a mistyped expression fails the test
        // instead of comparing two empty lists.
        auto expr = query::compile(text, query::ResourceKind::Tests).value();
        std::vector<std::string> expected;
        // The expected list comes from the plain evaluator over the full entry, in item order. The
        // filter must therefore agree on which items stay and also leave their order alone.
        for (const auto& i : items)
            if (query::eval(expr, item_to_query_entry(*i))) expected.push_back(i->node_id.to_owned());
        auto result = apply_query_dsl_filter(items, text, shared_with(std::nullopt));
        ASSERT_TRUE(std::holds_alternative<std::vector<TestItemPtr>>(result)) << text;
        EXPECT_EQ(ids_of(std::get<std::vector<TestItemPtr>>(result)), expected) << text;
    }
}
