#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "execution/arrange.hpp"
#include "execution/driver.hpp"
#include "execution/parallel.hpp"
#include "execution/sched_diagnostics.hpp"
#include "execution/scheduler.hpp"

using namespace vornale;
using namespace vornale::execution;
namespace ex = config::execution_mode;

namespace {

TestItemPtr item(std::string_view module, std::string_view name, std::vector<std::string> marks = {},
                 std::vector<std::string> fixtures = {}) {
    auto it = std::make_shared<TestItem>();
    it->node_id = NodeId::make(module, name, std::nullopt);
    it->fn_name = SharedStr(name);
    it->markers = MarkerSet::from(marks);
    for (auto& f : fixtures) it->fixture_deps.push_back({f, "def"});
    return it;
}

std::vector<ModuleGroup> groups_of(std::vector<std::pair<std::string, int>> sizes) {
    std::vector<ModuleGroup> out;
    for (auto& [m, n] : sizes) {
        ModuleGroup g{m, {}};
        for (int i = 0; i < n; ++i) g.items.push_back(item(m, "test_" + std::to_string(i)));
        out.push_back(std::move(g));
    }
    return out;
}

// `tests` tests spread as evenly as they go over `modules` modules.
std::vector<ModuleGroup> spread(int tests, int modules) {
    std::vector<std::pair<std::string, int>> sizes;
    for (int m = 0; m < modules; ++m) sizes.emplace_back(fmt::format("m{}.py", m), tests / modules + (m < tests % modules ? 1 : 0));
    return groups_of(std::move(sizes));
}

std::vector<std::string> paths(const std::vector<ModuleGroup>& groups) {
    std::vector<std::string> out;
    for (auto& g : groups) out.push_back(g.path);
    return out;
}

}  // namespace

TEST(Estimate, FollowsTheCacheAndThePrescan) {
    EXPECT_EQ(estimate_ms(10, 5, 400, 9999.0), 400u);
    EXPECT_EQ(estimate_ms(10, 4, 200, 1000.0), 800u);
    EXPECT_EQ(estimate_ms(10, 0, 0, 1234.9), 1234u);
    EXPECT_EQ(estimate_ms(10, 4, 200, std::nullopt), std::nullopt);
    EXPECT_EQ(estimate_ms(0, 0, 0, 50.0), std::nullopt);
    EXPECT_EQ(estimate_ms(10, 0, 0, -5.0), 0u);
    EXPECT_GE(available_parallelism(), 1u);
}

// What a quiet 8-core machine measured running 10,000 trivial tests in 500 modules, and the same
// machine under a load of 5.
RunCosts measured(double worker_test_ms, double result_ms, double inprocess_test_ms) {
    return {worker_test_ms, 0.0, result_ms, inprocess_test_ms, true, true, true};
}
const RunCosts kQuiet = measured(0.02, 0.0004, 0.005);
const RunCosts kLoaded = measured(0.045, 0.0004, 0.005);

TEST(Plan, SerialOrParallelAndWorkerCount) {
    // Automatic plans go parallel when the workers' start, then their share of the tests and of what
    // running them costs there (or the main process's reading of the results, where slower) beats
    // the estimate and what running the tests costs in one process.
    struct Case {
        config::ExecutionMode mode;
        std::uint64_t candidate;
        std::optional<std::uint64_t> estimate;
        int tests;
        double start;
        std::optional<std::uint64_t> workers;
        int modules = 1;  // the tests spread over this many modules
        RunCosts costs{};
        std::uint64_t held = 0;  // modules that workers started while collecting hold imported
    };
    const std::vector<Case> cases = {
        {ex::Serial{}, 8, 999999, 500, 250.0, std::nullopt},
        {ex::Debug{}, 8, std::nullopt, 500, 250.0, std::nullopt},
        {ex::Workers{1}, 1, std::nullopt, 5, 250.0, std::nullopt},
        {ex::Workers{2}, 2, std::nullopt, 1, 250.0, 2},
        {ex::Workers{4}, 4, 1, 500, 250.0, 4},
        {ex::Auto{}, 1, std::nullopt, 500, 250.0, std::nullopt},
        {ex::Auto{}, 8, std::nullopt, 99, 250.0, std::nullopt},
        {ex::Auto{}, 8, std::nullopt, 100, 250.0, 8},
        // 400 tests of 1-5 ms: 1214 ms in one process, 150 + 152 on eight workers.
        {ex::Auto{}, 8, 1212, 400, 150.0, 8},
        // The same with an unmeasured start: still far ahead.
        {ex::Auto{}, 8, 1212, 400, kAssumedWorkerStartMs, 8},
        // 10,000 trivial tests, 88 ms of them, as measured on a quiet machine: 138 ms in one process,
        // 65 + 36 on eight workers started at the plan; 15 + 36 on workers started while collecting.
        {ex::Auto{}, 8, 88, 10000, 65.0, 8, 500, kQuiet},
        {ex::Auto{}, 8, 88, 10000, 15.0, 8, 500, kQuiet},
        // The same machine under load: each test costs a worker more, its start too (110 + 67).
        {ex::Auto{}, 8, 88, 10000, 110.0, std::nullopt, 500, kLoaded},
        // Unmeasured, a worker's imports are assumed: 150 + (88 + 500 + 80) / 8 against 138.
        {ex::Auto{}, 8, 88, 10000, 150.0, std::nullopt, 500},
        // A main process that reads results slower than the workers make them holds them up: 100,000
        // tests at 0.05 ms a result take 5 s whatever the workers' share.
        {ex::Auto{}, 8, 4000, 100000, 15.0, std::nullopt, 5000, measured(0.01, 0.05, 0.005)},
        {ex::Auto{}, 8, 4000, 100000, 15.0, 8, 5000, measured(0.01, 0.004, 0.005)},
        // A slow machine's measured start outweighs the gain.
        {ex::Auto{}, 8, 1212, 400, 1100.0, std::nullopt},
        // Around the break-even point: 250 + (280 + 1 + 4) / 8 = 285.6 against 282.5; 250 + 38.1
        // against 302.5.
        {ex::Auto{}, 8, 280, 500, 250.0, std::nullopt},
        {ex::Auto{}, 8, 300, 500, 250.0, 8},
        {ex::Auto{}, 4, 1100, 500, 250.0, 4},
        // Workers import every module again: 1,000 tests in one module gain (150 + 38.6 against
        // 305), in 1,000 modules they lose (150 + 163.5).
        {ex::Auto{}, 8, 300, 1000, 150.0, 8, 1},
        {ex::Auto{}, 8, 300, 1000, 150.0, std::nullopt, 1000},
        // Unless workers that collected them hold them imported: 150 + 38.5 for all, 150 + 163.5
        // for one.
        {ex::Auto{}, 8, 300, 1000, 150.0, 8, 1000, {}, 1000},
        {ex::Auto{}, 8, 300, 1000, 150.0, std::nullopt, 1000, {}, 1},
        // 16,000 tests with fixtures in 800 modules, 250 ms in one process and 80 running them:
        // 50 + 147 on eight workers as assumed; 50 + 301 where each costs a worker 0.135 ms.
        {ex::Auto{}, 8, 250, 16000, 50.0, 8, 800},
        {ex::Auto{}, 8, 250, 16000, 50.0, std::nullopt, 800, measured(0.135, 0.0004, 0.005)},
    };
    for (const auto& c : cases) {
        PlanInputs in;
        in.mode = c.mode;
        in.candidate = c.candidate;
        in.estimate = c.estimate;
        in.worker_start_ms = c.start;
        in.cpus = 8;
        in.costs = c.costs;
        in.modules_held = c.held;
        auto plan = plan_execution(spread(c.tests, c.modules), in);
        EXPECT_EQ(plan.workers, c.workers) << c.tests << " tests, estimate " << c.estimate.value_or(0) << ", start " << c.start;
        EXPECT_EQ(count_tests(plan.worker_groups) + count_tests(plan.inprocess_groups), static_cast<unsigned>(c.tests));
    }
    // What the workers imported while collecting, one process would import again: 5 ms of tests
    // and 1.2 s of imports go to the workers that hold them.
    for (const auto& [again, workers] : {std::pair{0.0, std::optional<std::uint64_t>{}}, std::pair{1200.0, std::optional<std::uint64_t>{8}},
                                         std::pair{-5.0, std::optional<std::uint64_t>{}}, std::pair{std::nan(""), std::optional<std::uint64_t>{}}}) {
        PlanInputs in;
        in.mode = ex::Auto{};
        in.candidate = 8;
        in.cpus = 8;
        in.estimate = 5;
        in.import_again_ms = again;
        EXPECT_EQ(plan_execution(spread(240, 24), in).workers, workers) << again;
    }
    PlanInputs in{ex::Auto{}, 4, 100, 70, 250.0, {}, 1100, 3};
    EXPECT_EQ(plan_execution(groups_of({{"a.py", 200}}), in).workers, 3u);  // capped to 3 CPUs
    EXPECT_DOUBLE_EQ(parallel_estimate_ms(800.0, 100, 4, 4, 150.0), 150.0 + (800.0 + 4.0 + 0.8) / 4);
    EXPECT_DOUBLE_EQ(parallel_estimate_ms(800.0, 100, 0, 0, -5.0), 800.0 + 0.8);  // no workers counts as one
    EXPECT_DOUBLE_EQ(parallel_estimate_ms(10.0, 1000, 1, 8, 20.0, measured(0.01, 0.1, 0.0)), 20.0 + 100.0);
    EXPECT_DOUBLE_EQ(one_process_ms(10.0, 1000, measured(0.01, 0.1, 0.002)), 12.0);
    // A run that collected from its cache imports what the tests share once, beside its tests.
    RunCosts warm = measured(0.01, 0.1, 0.002);
    warm.shared_import_ms = 130.0;
    EXPECT_DOUBLE_EQ(one_process_ms(10.0, 1000, warm), 142.0);
    // Workers on every core share them with this process's reading of their results: both take
    // from the same cores. With a core to spare, or the cores not known, the reading goes on beside.
    struct Shared {
        std::uint64_t workers, cores;
        double expected;
    };
    for (const Shared c : {Shared{2, 2, 20.0 + (1000.0 + 100.0 + 100.0) / 2}, Shared{4, 2, 20.0 + (1000.0 + 100.0 + 100.0) / 2},
                           Shared{2, 3, 20.0 + (1000.0 + 100.0) / 2}, Shared{2, 0, 20.0 + (1000.0 + 100.0) / 2},
                           Shared{8, 8, 20.0 + (1000.0 + 100.0 + 100.0) / 8}}) {
        RunCosts costs = measured(0.1, 0.1, 0.0);
        costs.cores = c.cores;
        EXPECT_DOUBLE_EQ(parallel_estimate_ms(1000.0, 1000, 0, c.workers, 20.0, costs), c.expected)
            << c.workers << " workers on " << c.cores << " cores";
    }
    // A figure that is no number or below zero counts as nothing.
    for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        RunCosts odd{bad, bad, bad, bad};
        odd.shared_import_ms = bad;
        EXPECT_DOUBLE_EQ(parallel_estimate_ms(80.0, 1000, 10, 8, 5.0, odd), 15.0) << bad;
        EXPECT_DOUBLE_EQ(one_process_ms(80.0, 1000, odd), 80.0) << bad;
    }
}

TEST(Plan, FirstRunEstimatesFromThePrescan) {
    discovery::PrescanItem trivial;
    trivial.weight = 2.1;  // one statement
    discovery::PrescanItem sleeps = trivial;
    sleeps.weight = 2.1 + 3.0;  // time.sleep(0.003)
    discovery::PrescanItem fixtures = trivial;
    fixtures.fixture_params = {"db", "row"};
    fixtures.weight = 2.1 + 6.0;
    discovery::PrescanItem async = trivial;
    async.is_async = true;
    async.weight = 12.1;
    // A trivial test takes microseconds, not the 2 ms its weight says; a sleep is taken at its word.
    EXPECT_NEAR(first_run_ms(trivial), 0.017, 1e-9);
    EXPECT_NEAR(first_run_ms(sleeps), 3.107, 1e-9);
    EXPECT_NEAR(first_run_ms(fixtures), 0.023, 1e-9);
    EXPECT_NEAR(first_run_ms(async), 0.017, 1e-9);
    // The sleeps of the fixtures it sets up are time as well; a figure that is none adds nothing.
    discovery::PrescanItem set_up = fixtures;
    set_up.fixture_sleep_ms = 250.0;
    EXPECT_NEAR(first_run_ms(set_up), 250.023, 1e-9);
    set_up.fixture_sleep_ms = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NEAR(first_run_ms(set_up), 0.023, 1e-9);
    discovery::PrescanItem odd = trivial;
    odd.weight = -5.0;
    EXPECT_NEAR(first_run_ms(odd), 0.007, 1e-9);
    // 10,000 trivial tests: well under a second, where the weights said 21 s.
    EXPECT_LT(10000 * first_run_ms(trivial), 1000.0);

    // First runs, the start of the workers not yet measured: what the pre-scan sees decides.
    struct Case {
        const discovery::PrescanItem* item;
        int tests, modules;
        std::optional<std::uint64_t> workers;
    };
    const std::vector<Case> cases = {
        {&trivial, 10000, 500, std::nullopt},  // 170 + 50 ms in one process, 150 + 94 on eight workers
        {&fixtures, 16000, 800, 8},            // 368 + 80 ms, 150 + 162 on eight workers
        {&sleeps, 400, 40, 8},                 // 1242 + 2 ms, 150 + 155 on eight workers
    };
    for (const auto& c : cases) {
        PlanInputs in;
        in.mode = ex::Auto{};
        in.candidate = 8;
        in.cpus = 8;
        in.estimate = static_cast<std::uint64_t>(c.tests * first_run_ms(*c.item));
        EXPECT_EQ(plan_execution(spread(c.tests, c.modules), in).workers, c.workers) << c.tests << " tests in " << c.modules;
    }
}

TEST(Plan, WorkersJoinARunBegunInOneProcessOnlyWhenItsTestsProveFarSlower) {
    // Serial by the estimate, where workers could be had: only then may workers join the run.
    PlanInputs in{ex::Auto{}, 8, 100, 70, 250.0, {}, 5, 8};
    EXPECT_TRUE(plan_execution(spread(240, 24), in).serial_by_estimate);
    for (auto mode : std::vector<config::ExecutionMode>{ex::Serial{}, ex::Debug{}, ex::Workers{1}}) {
        in.mode = mode;
        EXPECT_FALSE(plan_execution(spread(240, 24), in).serial_by_estimate);
    }
    in.mode = ex::Auto{};
    in.estimate.reset();  // the cold-cache rule, on too few tests
    EXPECT_FALSE(plan_execution(spread(40, 4), in).serial_by_estimate);
    in.estimate = 5;
    in.cpus = 1;
    EXPECT_FALSE(plan_execution(spread(240, 24), in).serial_by_estimate);

    struct Case {
        Pace pace;
        std::uint64_t workers;
        double start;
        bool join;
    };
    // 24 modules of 10 tests with 50-200 ms module fixtures the estimate cannot see: 0.4 ms estimated
    // per module, 300 ms taken by three of them.
    const Pace slow{1.2, 300.0, 8.0, 200, 20};
    Pace early = slow;
    early.done_ms = 200.0;
    Pace loaded = slow;  // everything three times slower: a busy machine
    loaded.done_ms = 3.6;
    // Small tests four times slower than estimated, 9,000 left in 450 modules: 800 ms in one process,
    // 50 + (800 + 2088) / 9 + 180 = 551 with eight workers beside it, 1,193 with two. Twenty times
    // slower: 4,000 against 50 + (4,000 + 2,088) / 3 + 180 = 2,259 with two.
    const Pace trivial{20.0, 80.0, 200.0, 9000, 450};
    Pace very_slow = trivial;
    very_slow.done_ms = 400.0;
    // Two modules left: 200 ms in one process, 50 + 104 + 0.4 with one worker beside it; 254 when
    // it takes 150 ms to start.
    Pace nearly_done = slow;
    nearly_done.rest_estimate_ms = 0.8;
    nearly_done.rest_tests = 20;
    nearly_done.rest_modules = 2;
    Pace unestimated = slow;
    unestimated.done_estimate_ms = 0.0;
    // This process amid a long group: 150 ms taken for 7.5 estimated, 720 ms of its group and 210
    // of one group after it left at that pace. One worker, started in 150 ms, runs that group while
    // this process finishes its own: 723 against 930 alone. Without the group's rest it weighs as a
    // rest shared from the workers' start: 150 + 219 / 2 + 3 = 262 against 210.
    const Pace amid_long_group{7.5, 150.0, 10.5, 150, 1, 36.0};
    Pace at_group_end = amid_long_group;
    at_group_end.current_rest_estimate_ms = 0.0;
    // 100 ms of the group left: it takes a share of the rest from the worker's start on (254 against
    // 300 alone).
    Pace nearly_done_amid = nearly_done;
    nearly_done_amid.current_rest_estimate_ms = 0.4;
    Pace group_rest_unbounded = amid_long_group;
    group_rest_unbounded.current_rest_estimate_ms = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {slow, 8, 250.0, true},
        {slow, 8, 50.0, true},
        {slow, 1, 50.0, true},                // one worker beside this process: 1,097 against 2,000
        {slow, 0, 50.0, false},               // no worker to join
        {early, 8, 250.0, false},             // less time taken than starting the workers costs
        {loaded, 8, 0.0, false},              // within kJoinPace of the estimate
        {trivial, 8, 50.0, true},
        {trivial, 2, 50.0, false},            // too few workers to gain on their costs
        {very_slow, 2, 50.0, true},
        {very_slow, 8, 2000.0, false},        // a start longer than the tests so far
        {nearly_done, 1, 50.0, true},
        {nearly_done, 1, 150.0, false},       // a start that costs more than the gain
        {unestimated, 8, 50.0, false},
        {amid_long_group, 1, 150.0, true},
        {at_group_end, 1, 150.0, false},
        {amid_long_group, 1, 1000.0, false},  // a start longer than the tests so far
        {nearly_done_amid, 1, 150.0, true},
        {group_rest_unbounded, 1, 150.0, false},
        {{1.2, 300.0, 8.0, 0, 0}, 8, 50.0, false},  // nothing left
    };
    for (const auto& c : cases)
        EXPECT_EQ(workers_beside_pay(c.pace, c.workers, c.start), c.join)
            << c.pace.done_ms << " ms for " << c.pace.done_estimate_ms << " estimated, " << c.workers << " workers";
    EXPECT_EQ(join_line(slow, 8), "scheduling: 8 workers join this process for the remaining 200 tests (the tests so "
                                  "far took 300ms in one process, est. 1.2ms)");
    EXPECT_EQ(join_line(slow, 1), "scheduling: 1 worker joins this process for the remaining 200 tests (the tests so "
                                  "far took 300ms in one process, est. 1.2ms)");
}

TEST(Plan, APhaseOnWorkersTakesMoreOnceItsTestsProveFarSlowerThanEstimated) {
    struct Case {
        const char* what;
        PhasePace pace;
        std::uint64_t workers;
        std::uint64_t most;
        double start;
        std::uint64_t added;
    };
    // 24 modules of 10 tests whose module fixtures of 50-200 ms the estimate cannot see (0.05 ms a
    // test): on 3 workers, 40 answers in 150 ms, 1,200 tests times slower than estimated; the 200
    // left take 750 ms there, 150 + 600 * 3 / 8 = 375 with five more workers.
    const PhasePace slow{150.0, 40, 200, 12.0, 18};
    PhasePace quick = slow;  // as estimated: a busy machine at most
    quick.done_ms = 2.0 * 12.0 * 40.0 / 240.0 / 3.0;
    PhasePace short_rest = slow;  // 10 tests left: 37.5 ms, less than a start
    short_rest.rest_tests = 10;
    PhasePace one_group = slow;
    one_group.queued_groups = 1;
    PhasePace unestimated = slow;
    unestimated.estimate_ms = 0.0;
    PhasePace no_answer = slow;
    no_answer.done_tests = 0;
    const std::vector<Case> cases = {
        {"far slower, room for five more", slow, 3, 8, 150.0, 5},
        {"only one group left to take", one_group, 3, 8, 150.0, 1},
        {"the plan's most already at work", slow, 8, 8, 150.0, 0},
        {"less time taken than a start costs", slow, 3, 8, 200.0, 0},
        {"within kJoinPace of the estimate", quick, 3, 8, 1.0, 0},
        {"a rest shorter than a start", short_rest, 3, 8, 100.0, 0},
        {"nothing estimated", unestimated, 3, 8, 150.0, 0},
        {"no answer yet", no_answer, 3, 8, 0.0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(workers_to_add(c.pace, c.workers, c.most, c.start), c.added) << c.what;
    // What the new workers import counts: 18 modules of 100 ms each make five more not pay.
    RunCosts costs;
    costs.module_ms = 100.0;
    EXPECT_EQ(workers_to_add(slow, 3, 8, 150.0, costs), 0u);
}

TEST(Plan, ALargeSuiteSplitsItsInprocessTestsAsOneWalkDoes) {
    // Enough tests for the groups to be looked at side by side: `inprocess` tests in the first and
    // the last group, scattered in others, a group of them only, and an empty group.
    for (const bool any_inprocess : {true, false}) {
        SCOPED_TRACE(any_inprocess ? "some inprocess tests" : "none");
        std::vector<ModuleGroup> groups;
        for (int g = 0; g < 2500; ++g) {
            const std::string module = fmt::format("m{}.py", g);
            ModuleGroup group{module, {}};
            const int n = g == 1200 ? 0 : 8;
            for (int i = 0; i < n; ++i) {
                const bool marked = any_inprocess && (g == 0 || g == 2499 || g == 700 || (g * 8 + i) % 997 == 0);
                group.items.push_back(item(module, fmt::format("t{}", i), marked ? std::vector<std::string>{"inprocess"}
                                                                                 : std::vector<std::string>{}));
            }
            groups.push_back(std::move(group));
        }
        // What a walk over every item, group by group, gives.
        std::vector<std::string> want_in, want_rest;
        for (const auto& g : groups)
            for (const auto& t : g.items)
                (t->markers.has(MarkerSet::kInprocess) ? want_in : want_rest).push_back(std::string(t->node_id.view()));
        auto [inprocess, rest] = partition_inprocess_groups(groups);
        auto ids = [](const std::vector<ModuleGroup>& split) {
            std::vector<std::string> out;
            for (const auto& g : split) {
                EXPECT_FALSE(g.items.empty()) << g.path;
                for (const auto& t : g.items) {
                    EXPECT_EQ(t->node_id.module_path(), g.path);
                    out.push_back(std::string(t->node_id.view()));
                }
            }
            return out;
        };
        EXPECT_EQ(ids(inprocess), want_in);
        EXPECT_EQ(ids(rest), want_rest);
        EXPECT_EQ(rest.size(), any_inprocess ? 2496u : 2499u);  // the empty group and three of inprocess tests only go
    }
}

TEST(Plan, InprocessSplitAndAutoArrangement) {
    ModuleGroup mixed{"m.py", {item("m.py", "t1", {"inprocess"}), item("m.py", "t2")}};
    ModuleGroup only{"o.py", {item("o.py", "t1", {"inprocess"})}};
    PlanInputs in{ex::Workers{2}, 2, 100, 70, 250.0, {}, std::nullopt, 8};
    auto plan = plan_execution({mixed, only}, in);
    EXPECT_EQ(paths(plan.inprocess_groups), (std::vector<std::string>{"m.py", "o.py"}));
    EXPECT_EQ(paths(plan.worker_groups), (std::vector<std::string>{"m.py"}));

    // 10 worker-bound tests, 8 of them on db: share 80.
    ModuleGroup g{"a.py", {}};
    for (int i = 0; i < 8; ++i) g.items.push_back(item("a.py", "db" + std::to_string(i), {}, {"other", "db"}));
    g.items.push_back(item("a.py", "both", {}, {"cache"}));
    g.items.push_back(item("a.py", "plain"));
    in.shared_groups = {{"db"}, {"cache"}};
    auto serial = plan_execution({g}, in);
    EXPECT_FALSE(serial.workers);
    EXPECT_EQ(count_tests(serial.worker_groups), 10u);
    EXPECT_TRUE(serial.arranged_batches.empty());
    in.auto_arrange = 80;
    auto arranged = plan_execution({g}, in);
    ASSERT_EQ(arranged.workers, 2u);
    ASSERT_EQ(arranged.arranged_batches.size(), 2u);
    EXPECT_EQ(count_tests(arranged.arranged_batches[0]), 8u);
    EXPECT_EQ(count_tests(arranged.arranged_batches[1]), 1u);
    EXPECT_EQ(count_tests(arranged.worker_groups), 1u);
    // A name listed in two groups belongs to the last.
    in.shared_groups = {{"db"}, {"x"}, {"db"}};
    in.auto_arrange = 100;
    auto last = plan_execution({g}, in);
    EXPECT_EQ(count_tests(last.arranged_batches[2]), 8u);
    EXPECT_TRUE(last.arranged_batches[0].empty());
}

TEST(Plan, DeclaringSubtreesLeaveTheBatches) {
    EXPECT_TRUE(path_under("tests/a/t.py", "tests/a"));
    EXPECT_FALSE(path_under("tests/ab/t.py", "tests/a"));
    std::vector<FixtureModule> homes = {{"tests/pkg/__fixtures__.py", "tests/pkg", {{"db", 3}}},
                                        {"tests/__fixtures__.py", "tests", {}},
                                        {"tests/pkg/__init__.py", "tests/pkg", {{"conn", 5}}}};
    EXPECT_EQ(sorted_declaring_dirs(homes), (std::vector<std::string>{"tests/pkg"}));
    ExecutionPlan plan;
    plan.workers = 2;
    plan.arranged_batches = {groups_of({{"tests/pkg/t1.py", 1}, {"tests/x.py", 1}}), groups_of({{"tests/pkg/t2.py", 2}})};
    plan.worker_groups = groups_of({{"tests/pkg/t3.py", 1}});
    apply_declaring_subtrees(plan, {"tests/pkg"});
    ASSERT_EQ(plan.arranged_batches.size(), 1u);
    EXPECT_EQ(paths(plan.arranged_batches[0]), (std::vector<std::string>{"tests/x.py"}));
    EXPECT_EQ(paths(plan.worker_groups), (std::vector<std::string>{"tests/pkg/t3.py", "tests/pkg/t1.py", "tests/pkg/t2.py"}));
    auto warnings = package_colocation_warnings(plan, {"tests/pkg"}, homes);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].context, "db");
    EXPECT_EQ(warnings[0].message,
              "db (lifetime=\"package\") co-locates 3 modules onto one worker — parallelism is disabled for tests/pkg. "
              "Narrow the fixture's package, or drop to lifetime=\"module\".");
    EXPECT_EQ(warnings[0].file, "tests/pkg/__fixtures__.py");
    EXPECT_EQ(warnings[0].line, 3u);
    EXPECT_EQ(warnings[1].context, "conn");
    plan.worker_groups.resize(1);
    EXPECT_TRUE(package_colocation_warnings(plan, {"tests/pkg"}, homes).empty());
}

TEST(Schedule, StrategiesOrderGroups) {
    TestCache cache;
    cache.merge_timings({{NodeId("b.py::test_0"), 50, OutcomeKind::Passed}}, 50);
    auto base = groups_of({{"a.py", 1}, {"b.py", 1}, {"c.py", 3}, {"d.py", 2}});
    auto longest = base;
    apply_schedule_strategy(longest, config::ScheduleStrategy::LongestFirst, cache, {});
    EXPECT_EQ(paths(longest), (std::vector<std::string>{"b.py", "c.py", "d.py", "a.py"}));
    auto failed = base;
    apply_schedule_strategy(failed, config::ScheduleStrategy::FailedFirst, cache, {"a.py::test_0"});
    EXPECT_EQ(paths(failed), (std::vector<std::string>{"a.py", "b.py", "c.py", "d.py"}));
    auto none_failed = base;
    apply_schedule_strategy(none_failed, config::ScheduleStrategy::FailedFirst, cache, {});
    EXPECT_EQ(paths(none_failed), paths(longest));
    auto many = groups_of({{"1", 1}, {"2", 1}, {"3", 1}, {"4", 1}, {"5", 1}, {"6", 1}, {"7", 1}, {"8", 1}});
    bool differed = false;
    for (int i = 0; i < 5 && !differed; ++i) {
        auto a = many, b = many;
        apply_schedule_strategy(a, config::ScheduleStrategy::Random, cache, {});
        apply_schedule_strategy(b, config::ScheduleStrategy::Random, cache, {});
        differed = paths(a) != paths(b);
    }
    EXPECT_TRUE(differed);
    EXPECT_EQ(strategy_name(config::ScheduleStrategy::FailedFirst), "FailedFirst");
}

TEST(SchedulingLines, PickTheReasonAndWorkerLines) {
    config::Config c;
    c.verbosity = config::Verbosity::Detailed;
    ExecutionPlan serial;
    serial.worker_groups = groups_of({{"a.py", 5}});
    EXPECT_EQ(scheduling_lines(c, serial, std::nullopt, 8, 8, {}),
              (std::vector<std::string>{"scheduling: serial (cold cache, 5 tests < min_parallel_tests 100)"}));
    EXPECT_EQ(scheduling_lines(c, serial, 100, 8, 8, {}),
              (std::vector<std::string>{
                  "scheduling: serial (est. 100ms in one process <= 162ms on 8 workers, start-up 150ms assumed; a test "
                  "costs 0.005ms in one process (assumed), 0.008ms on a worker and 1ms a module imported there "
                  "(assumed), 0.002ms reading its result (assumed))"}));
    // The figures earlier runs measured, each said to be.
    RunCosts costs = kQuiet;
    costs.results_measured = false;
    costs.result_ms = kResultCostMs;
    EXPECT_EQ(scheduling_lines(c, serial, 100, 8, 8, {}, {90.0, WorkerStart::Measured}, 0.0, costs),
              (std::vector<std::string>{
                  "scheduling: serial (est. 100ms in one process <= 102ms on 8 workers, start-up 90ms measured; a test "
                  "costs 0.005ms in one process (measured), 0.02ms on a worker, its imports included (measured), "
                  "0.002ms reading its result (assumed))"}));
    // Workers started while collecting: what is left of their start, and the imports one process
    // would repeat; and what running the tests costs there, where it comes to a millisecond.
    ExecutionPlan many;
    many.worker_groups = groups_of({{"a.py", 1000}});
    EXPECT_EQ(scheduling_lines(c, many, 100, 8, 8, {}, {20.0, WorkerStart::Left}, 30.4, kQuiet),
              (std::vector<std::string>{"scheduling: serial (est. 100ms + 5ms running them + 30ms importing what the "
                                        "workers collected in one process <= 35ms on 8 workers, start-up 20ms left of "
                                        "a start begun while collecting; a test costs 0.005ms in one process "
                                        "(measured), 0.02ms on a worker, its imports included (measured), 0.0004ms "
                                        "reading its result (measured))"}));
    // A run that collected from its cache: what one process pays once to import what the tests share.
    RunCosts warm = kQuiet;
    warm.shared_import_ms = 130.4;
    const auto warm_lines = scheduling_lines(c, many, 100, 8, 8, {}, {20.0, WorkerStart::Measured}, 0.0, warm);
    ASSERT_EQ(warm_lines.size(), 1u);
    EXPECT_TRUE(warm_lines[0].starts_with(
        "scheduling: serial (est. 100ms + 5ms running them + 130ms importing what the tests share in one process <="))
        << warm_lines[0];
    c.execution = ex::Serial{};
    EXPECT_EQ(scheduling_lines(c, serial, 1500, 1, 8, {}),
              (std::vector<std::string>{"scheduling: serial (--serial flag)"}));
    c.execution = ex::Workers{4};
    ExecutionPlan parallel;
    parallel.workers = 4;
    parallel.worker_groups = groups_of({{"a.py", 150}});
    EXPECT_EQ(scheduling_lines(c, parallel, std::nullopt, 4, 8, {}),
              (std::vector<std::string>{"scheduling: parallel (explicit --workers)",
                                        "scheduling: 4 workers (explicit --workers 4)"}));
    c.execution = ex::Auto{};
    parallel.workers = 8;
    EXPECT_EQ(scheduling_lines(c, parallel, std::nullopt, 8, 8, {}),
              (std::vector<std::string>{"scheduling: parallel (cold cache, 150 tests >= min_parallel_tests 100)",
                                        "scheduling: 8 workers (cold cache, using 8 CPUs)"}));
    parallel.workers = 6;
    parallel.arranged_batches = {groups_of({{"b.py", 3}})};
    EXPECT_EQ(scheduling_lines(c, parallel, 3000, 8, 8, {{"db", "conn"}, {"cache"}}),
              (std::vector<std::string>{"scheduling: parallel (est. 3000ms in one process > 525ms on 8 workers; a test "
                                        "costs 0.005ms in one process (assumed), 0.008ms on a worker and 1ms a module "
                                        "imported there (assumed), 0.002ms reading its result (assumed))",
                                        "scheduling: 6 workers (start-up 150ms assumed, 8 CPUs)",
                                        "scheduling: auto-arranged 3 tests by shared fixtures (db, conn, cache)"}));
}

TEST(StrictErrors, MessagesByKind) {
    using strict::StrictViolation;
    struct Case {
        std::string kind, detail;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bare_assert", "7", "strict: bare assert on line 7"},
        {"bare_assert", "3 9", "strict: bare assert on lines 3, 9"},
        {"bare_assert", "", "strict: bare assert (no line info)"},
        {"missing_mark_reason", "skip", "strict: @mark.skip requires reason="},
        {"unused_fixture", "db", "strict: fixture 'db' is defined but never used"},
        {"single_case_parametrize", "", "strict: @parametrize with a single case — use a plain test instead"},
    };
    for (const auto& c : cases) {
        auto v = strict::check_collected({RawViolation{"a::b", violation_kind_from_text(c.kind), c.detail}});
        ASSERT_EQ(v.size(), 1u) << c.kind;
        EXPECT_EQ(strict_error_message(v[0]), c.message);
    }
    // A suite-level violation names no test, so no test is failed with it.
    EXPECT_EQ(strict_error_message(StrictViolation{strict::SuiteViolation{"slow"}}), std::nullopt);
}

TEST(WorkerPayloads, CompactJsonInByteOrder) {
    std::map<std::string, config::TomlValue> settings;
    settings["zeta"] = config::TomlValue::parse(R"({"b": 1, "a": [true, 2.5, "x"]})");
    settings["alpha"] = "s";
    auto p = WorkerPayloads::make({}, {}, {}, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(*p->conftest_paths, "[]");
    EXPECT_EQ(*p->fixture_modules, "[]");
    EXPECT_EQ(*p->plugins, R"({"modules":[],"settings":{}})");
    auto q = WorkerPayloads::make({"c/conftest.py"}, {{"m.py", "dir", {{"db", 1}}}}, {"plug"}, settings);
    ASSERT_TRUE(q);
    EXPECT_EQ(*q->conftest_paths, R"(["c/conftest.py"])");
    EXPECT_EQ(*q->fixture_modules, R"([{"module":"m.py","anchor":"dir"}])");
    EXPECT_EQ(*q->plugins, R"({"modules":["plug"],"settings":{"alpha":"s","zeta":{"a":[true,2.5,"x"],"b":1}}})");
    EXPECT_EQ(drain_timeout_secs(10), 40u);
    EXPECT_EQ(drain_timeout_secs(std::nullopt), 600u);
    EXPECT_EQ(drain_timeout_secs(UINT64_MAX - 5), UINT64_MAX);
}

namespace {

// The timing cache after an automatic run in one process of trivial tests (0.0088 ms each): a
// worker's start of `start_ms`, and `costs` beside a result's and a test's cost in one process.
TestCache kept_after_a_run_in_one_process(double start_ms, MeasuredCosts costs) {
    TestCache cache;
    cache.merge_timings({{NodeId("t.py::test_a"), 0.0088, OutcomeKind::Passed}}, 50);
    cache.record_automatic_workers(0);
    cache.record_worker_start(start_ms);
    costs.result_ms = 0.0004;
    costs.inprocess_test_ms = 0.005;
    cache.record_costs(costs);
    return cache;
}

}  // namespace

TEST(Plan, WorkersStartedWhileCollectingWhereTheKeptFiguresSayTheyPay) {
    const std::uint64_t cores = available_parallelism();
    if (cores < 8) GTEST_SKIP() << "the figures are those of an 8-core machine";
    // The last automatic plan stayed in one process. Workers started right after the pre-scan have
    // the measured time to the plan to start in: on 10,000 trivial tests in 500 modules, 88 ms of
    // them, that pays on a quiet machine (15 ms of a 65 ms start left), and still under some load
    // (50 ms left, 0.045 ms a test on a worker: 117 ms against 138), not under a heavy one. As the
    // plan, it changes the last plan's mind only for a tenth's gain.
    auto serial_before = [](double lead_ms, double start_ms, double worker_test_ms) {
        MeasuredCosts costs;
        costs.worker_test_ms = worker_test_ms;
        if (lead_ms >= 0.0) costs.lead_ms = lead_ms;
        return kept_after_a_run_in_one_process(start_ms, costs);
    };
    struct Case {
        TestCache cache;
        std::optional<double> configured_start;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {serial_before(50.0, 65.0, 0.02), std::nullopt, 8},
        {serial_before(50.0, 100.0, 0.045), std::nullopt, 8},  // 50 + 67 against 138
        // 60 + 67 against 138: within a tenth, the last plan's one process stands.
        {serial_before(50.0, 110.0, 0.045), std::nullopt, 0},
        {serial_before(50.0, 110.0, 0.08), std::nullopt, 0},   // 60 + 111 against 138
        {serial_before(5.0, 150.0, 0.02), std::nullopt, 0},    // most of the start still to pay
        {serial_before(-1.0, 65.0, 0.02), std::nullopt, 0},    // no time to the plan measured yet
        {serial_before(50.0, 65.0, 0.02), 65.0, 0},            // the project fixed the start
    };
    for (const auto& c : cases) {
        config::Config config;
        config.spawn_overhead_ms = c.configured_start;
        const auto expected = expected_automatic_workers(config, c.cache, 170.0, 10000, 500);
        ASSERT_TRUE(expected);
        EXPECT_EQ(expected->count, c.expected) << expected->reason;
        // Workers started because they pay collect in this process's place, as a `-n` run's do.
        EXPECT_EQ(expected->leave_collection, c.expected >= 2) << expected->reason;
    }
    config::Config config;
    EXPECT_EQ(expected_automatic_workers(config, cases[0].cache, 170.0, 10000, 500)->reason,
              "the last automatic plan ran in one process; est. 138ms there > 51ms on 8 workers started now, 15ms of "
              "their start left at the plan");
    EXPECT_EQ(expected_automatic_workers(config, cases[3].cache, 170.0, 10000, 500)->reason,
              "the last automatic plan took 0");
    // One process that imports nothing to collect pays what the tests share (100 ms, kept from its
    // first test's import) once more: 60 + 67 against 238. Not where files are imported to collect
    // them anyway.
    MeasuredCosts shared;
    shared.worker_test_ms = 0.045;
    shared.lead_ms = 50.0;
    shared.ready_lead_ms = 100.0;
    const TestCache warm = kept_after_a_run_in_one_process(110.0, shared);
    EXPECT_EQ(expected_automatic_workers(config, warm, 170.0, 10000, 500)->count, 8u);
    EXPECT_EQ(expected_automatic_workers(config, warm, 170.0, 10000, 500, 40, 0.0, 40)->count, 0u);

    // What the last automatic run found its workers would import again, or the longest module it
    // would hand one of them: workers started now would still lose.
    struct Kept {
        const char* name;
        std::optional<double> reimport_ms;
        std::optional<double> longest_module_ms;
        std::uint64_t expected;
    };
    for (const Kept& k : std::vector<Kept>{{"no imports again", 0.0, 20.0, 8},
                                           {"seconds of imports again", 8000.0, std::nullopt, 0},
                                           {"a module longer than the suite in one process", std::nullopt, 140.0, 0},
                                           {"nothing kept", std::nullopt, std::nullopt, 8}}) {
        // No run measured a worker's cost per test (which would hold such imports): 0.008 ms a
        // test and 1 ms a module assumed.
        MeasuredCosts kept;
        kept.lead_ms = 50.0;
        kept.reimport_ms = k.reimport_ms;
        kept.longest_module_ms = k.longest_module_ms;
        const TestCache cache = kept_after_a_run_in_one_process(65.0, kept);
        const auto expected = expected_automatic_workers(config, cache, 170.0, 10000, 500);
        ASSERT_TRUE(expected) << k.name;
        EXPECT_EQ(expected->count, k.expected) << k.name << ": " << expected->reason;
    }
}

TEST(Plan, WorkersStartedWhileCollectingAreOnlyThoseThePlanWillCountAsBegun) {
    const std::uint64_t cores = available_parallelism();
    if (cores != 8) GTEST_SKIP() << "the figures are those of an 8-core machine";
    // 10,000 trivial tests (138 ms in one process); a worker's start of 110 ms, 95 ms of it hidden
    // by the time to the plan, and a 60 ms module one worker must take whole. With the start
    // hidden five workers pay (15 + 60 ms); with none hidden no count does (110 + 60 ms). The plan
    // counts workers started early as begun when they are all it may take (it stops those it does
    // not take), or when they collected most of the modules, which only the files imported on every
    // run let them do.
    MeasuredCosts costs;
    costs.worker_test_ms = 0.02;
    costs.lead_ms = 95.0;
    costs.longest_module_ms = 60.0;
    const TestCache cache = kept_after_a_run_in_one_process(110.0, costs);
    struct Case {
        const char* name;
        std::uint64_t modules;
        std::size_t collectable, imported_every_run;
        std::uint64_t expected;
    };
    for (const Case& c : std::vector<Case>{
             {"all eight may start: the plan takes five of them", 10, 10, 0, 8},
             {"fewer files than workers, each imported every run", 6, 6, 6, 3},
             {"fewer files than workers, their items kept", 6, 6, 0, 0},
             {"too few files to hand the workers", 3, 3, 3, 0},
             {"half the files imported every run", 6, 6, 3, 3},
         }) {
        config::Config config;
        const auto expected = expected_automatic_workers(config, cache, 170.0, 10000, c.modules, c.collectable, 0.0,
                                                         c.imported_every_run);
        ASSERT_TRUE(expected) << c.name;
        EXPECT_EQ(expected->count, c.expected) << c.name << ": " << expected->reason;
    }
    EXPECT_EQ(expected_automatic_workers(config::Config{}, cache, 170.0, 10000, 10, 10)->reason,
              "the last automatic plan ran in one process; est. 138ms there > 75ms on 5 workers of 8 started now, "
              "15ms of their start left at the plan");
}

TEST(Plan, WhatOneProcessWouldImportAgainCountsWhatTheWorkersShareOnce) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> by_worker;
        double expected;
    };
    for (const Case& c : std::vector<Case>{
             {"nothing collected", {}, 0.0},
             {"one worker: all of it", {{30.0, 2.0, 4.0}}, 36.0},
             // Each first import carried the package (about 28 ms); the median later one is 3 ms.
             {"three workers", {{30.0, 2.0, 4.0}, {31.0, 3.0}, {29.0, 3.0, 5.0}}, 31.0 + 17.0 + 3.0 + 3.0},
             // A slow module first on one worker is the longest first import: it counts whole.
             {"a slow first module", {{6000.0, 2.0}, {30.0, 3.0, 4.0}}, 6000.0 + 9.0 + 3.0},
             // No later import to go by: every first import counts.
             {"one file each", {{30.0}, {31.0}}, 61.0},
             {"a first import below the median", {{30.0, 5.0, 6.0}, {1.0, 5.0}}, 30.0 + 16.0 + 1.0},
             // Figures that are no number count as nothing: each worker's largest import is its real
             // one, the longer of them counts whole and the other at most the median of the rest.
             {"figures that are no number count as nothing", {{std::nan(""), 2.0}, {-4.0, 3.0}}, 3.0},
         }) {
        EXPECT_DOUBLE_EQ(import_again_ms(c.by_worker), c.expected) << c.name;
    }
    // This process imported test files itself, its first 28 ms longer than its later ones: it holds
    // what the tests share, and every first import of a worker counts without it, never below the
    // median later import (3 ms) where it was above it, nor below nothing.
    using Imports = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ(shared_import_ms(Imports{{"a.py", 31.0}, {"b.py", 2.0}, {"c.py", 3.0}, {"d.py", 5.0}}), 28.0);
    EXPECT_EQ(shared_import_ms(Imports{{"a.py", 1.0}, {"b.py", 3.0}}), 2.0);
    EXPECT_EQ(shared_import_ms(Imports{{"a.py", 31.0}}), 31.0);
    EXPECT_EQ(shared_import_ms(Imports{}), std::nullopt);
    const std::vector<std::vector<double>> three{{30.0, 2.0, 4.0}, {31.0, 3.0}, {29.0, 3.0, 5.0}};
    EXPECT_DOUBLE_EQ(import_again_ms(three, 28.0), 17.0 + 3.0 + 3.0 + 3.0);
    EXPECT_DOUBLE_EQ(import_again_ms({{6000.0, 2.0}, {30.0, 3.0, 4.0}}, 28.0), 5972.0 + 9.0 + 3.0);
    EXPECT_DOUBLE_EQ(import_again_ms({{20.0}, {1.0}}, 28.0), 0.0);
    EXPECT_DOUBLE_EQ(import_again_ms(three, 0.0), 30.0 + 31.0 + 29.0 + 17.0);
    // This process's own first import took 1,200 ms, 1,195 of them what the tests share (a large
    // data package). Workers importing it side by side took twice and eight times as long over their
    // first: the shared part counts as paid that much slower, up to four times, and a module of
    // seconds of its own still counts.
    EXPECT_DOUBLE_EQ(import_again_ms({{2400.0, 1.0}, {2400.0, 2.0}}, 1195.0, 1200.0), 10.0 + 10.0 + 1.0 + 2.0);
    EXPECT_DOUBLE_EQ(import_again_ms({{9600.0, 1.0}}, 1195.0, 1200.0), 9600.0 - 4780.0 + 1.0);
    EXPECT_DOUBLE_EQ(import_again_ms({{6000.0, 2.0}, {30.0, 3.0, 4.0}}, 28.0, 31.0), 5888.0 + 9.0 + 3.0);
    // A worker quicker than this process counts its shared part as this process paid it.
    EXPECT_DOUBLE_EQ(import_again_ms({{600.0, 1.0}}, 1195.0, 1200.0), 1.0 + 1.0);
    // A worker that imported one file only, slowly: the shared part it paid leaves nothing of it, but
    // one process would import that file as it imported its own later ones (100 ms each).
    EXPECT_DOUBLE_EQ(import_again_ms({{3600.0}}, 895.0, 900.0, 100.0), 100.0);
    EXPECT_DOUBLE_EQ(import_again_ms({{3600.0}}, 895.0, 900.0), 20.0);
    EXPECT_EQ(other_import_ms(Imports{{"a.py", 31.0}, {"b.py", 2.0}, {"c.py", 3.0}, {"d.py", 5.0}}), 3.0);
    EXPECT_EQ(other_import_ms(Imports{{"a.py", 31.0}}), std::nullopt);
    EXPECT_EQ(largest_import_ms(Imports{{"a.py", 2.0}, {"b.py", 31.0}, {"c.py", 3.0}}), 31.0);
    EXPECT_EQ(largest_import_ms(Imports{}), std::nullopt);
    // What the tests share is paid by whichever file pulls it in first, here and on each worker: a
    // data package that this process's second file imported (5,886 ms with that file's own work)
    // and each worker's first or third (1.4-1.7 s). One process holding it imports the rest for
    // what the workers' other imports took, not for the data package four times again.
    const Imports here{{"binary_test.py", 33.0}, {"optimality_test.py", 5886.0}};
    EXPECT_EQ(shared_import_ms(here), 5853.0);
    const std::vector<std::vector<double>> data{
        {162.0, 2.6, 1715.0, 1.8}, {1379.0, 86.0, 0.9, 0.4}, {1861.0, 0.9, 0.8, 0.4}, {1377.0, 0.9, 1.3, 0.4}};
    const double others = 162.0 + 2.6 + 1.8 + 86.0 + 0.9 + 0.4 + 0.9 + 0.8 + 0.4 + 0.9 + 1.3 + 0.4;
    // Each largest import counts at most the median of the others (0.9 ms).
    EXPECT_DOUBLE_EQ(import_again_ms(data, shared_import_ms(here), largest_import_ms(here), other_import_ms(here)),
                     others + 4 * 0.9);
    // Without what this process holds, the longest counts whole.
    EXPECT_DOUBLE_EQ(import_again_ms(data), others + 1861.0 + 3 * 0.9);
}

TEST(Plan, WorkersExpectedBeforeCollection) {
    const std::uint64_t cores = available_parallelism();
    if (cores < 2) GTEST_SKIP() << "with one CPU the automatic plan is serial";
    TestCache first;  // no test timed yet
    auto remembered = *TestCache::parse(R"({"version": 2, "timings": {}, "workers": {"automatic": 3}})");
    auto timed = *TestCache::parse(R"({"version": 2, "timings": {"t.py::test_a": {"duration_ms": 5.0, "age": 0, "last_outcome": null, "flaky_count": 0}}})");
    struct Case {
        config::ExecutionMode mode;
        const TestCache* cache;
        std::optional<double> estimate;
        std::uint64_t tests, modules;
        std::optional<double> configured_start;
        std::optional<std::uint64_t> expected;
        std::size_t collectable = 0;
        bool collects_here = false;  // strict mode: every file is collected in this process
    };
    const std::uint64_t quarter = std::min<std::uint64_t>(cores, 3);
    const std::vector<Case> cases = {
        // A first run its estimate keeps in one process: workers still collect, four files each or more.
        {ex::Auto{}, &first, 5.0, 240, 24, std::nullopt, quarter, 12},
        {ex::Auto{}, &first, 5.0, 240, 24, std::nullopt, std::min<std::uint64_t>(cores, 250), 1000},
        {ex::Auto{}, &first, 5.0, 240, 24, std::nullopt, 1, 7},
        {ex::Auto{}, &first, 5.0, 240, 24, std::nullopt, std::nullopt, 3},
        {ex::Auto{}, &first, 5.0, 240, 24, 10.0, std::nullopt, 12},  // the project fixed the start
        {ex::Auto{}, &first, 5.0, 240, 24, std::nullopt, std::nullopt, 12, true},
        {ex::Auto{}, &first, 1245.0, 400, 40, std::nullopt, cores, 12, true},  // its tests still want workers
        {ex::Auto{}, &timed, 5.0, 240, 24, std::nullopt, std::nullopt, 12},
        // A first run: the pre-scan's estimate decides as the plan will, from the same figure.
        {ex::Auto{}, &first, 1245.0, 400, 40, std::nullopt, cores},
        // Workers that collect the files import each module once, where this process would have: 170 +
        // 50 ms in one process, 150 + 34 on eight workers (their work and the 20 ms of results read
        // share the eight cores), 150 + 50 on five; three would not pay (150 + 90).
        {ex::Auto{}, &first, 170.0, 10000, 500, std::nullopt,
         cores >= 8 ? std::optional<std::uint64_t>(8) : cores >= 4 ? std::optional(cores) : std::nullopt},
        {ex::Auto{}, &first, 120.0, 10000, 500, std::nullopt, std::nullopt},
        {ex::Auto{}, &first, std::nullopt, 400, 40, std::nullopt, std::nullopt},
        {ex::Auto{}, &first, 1245.0, 400, 40, 100000.0, std::nullopt},  // the project's start outweighs it
        // Later runs: what the last automatic plan took, whatever the estimate.
        {ex::Auto{}, &remembered, 1.0, 10, 1, std::nullopt, 3},
        // Timed tests the plan will read, but no automatic plan yet: nothing to go by.
        {ex::Auto{}, &timed, 1245.0, 400, 40, std::nullopt, std::nullopt},
        // Other modes expect nothing here (an explicit count starts its own).
        {ex::Workers{4}, &first, 1245.0, 400, 40, std::nullopt, std::nullopt},
        {ex::Serial{}, &remembered, 1245.0, 400, 40, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        config::Config config;
        config.execution = c.mode;
        config.spawn_overhead_ms = c.configured_start;
        if (c.collects_here) config.markers.strict = config::StrictMode{};
        auto expected = expected_automatic_workers(config, *c.cache, c.estimate, c.tests, c.modules, c.collectable);
        EXPECT_EQ(expected ? std::optional(expected->count) : std::nullopt, c.expected)
            << c.tests << " tests, estimate " << c.estimate.value_or(-1);
        // Only a first run's hedge, which no estimate takes, collects beside the workers.
        if (expected) {
            EXPECT_EQ(expected->hedge, expected->reason.ends_with(expected->count == 1 ? "test files for it to collect"
                                                                                       : "test files for them to collect"))
                << expected->reason;
            EXPECT_EQ(expected->leave_collection, !expected->hedge) << expected->reason;
        }
        // Whatever the scan expects, the plan decides the same on the same figures, the modules held
        // by the workers that collected them.
        if (c.cache == &first && c.estimate && std::holds_alternative<ex::Auto>(c.mode) && c.collectable == 0) {
            PlanInputs in;
            in.mode = c.mode;
            in.candidate = cores;
            in.cpus = cores;
            in.estimate = static_cast<std::uint64_t>(*c.estimate);
            in.worker_start_ms = worker_start(config, first).ms;
            in.modules_held = c.modules;
            EXPECT_EQ(plan_execution(spread(static_cast<int>(c.tests), static_cast<int>(c.modules)), in).workers,
                      c.expected);
        }
    }
    config::Config config;
    auto why = expected_automatic_workers(config, first, 1245.0, 400, 40);
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->reason.starts_with("first run: est. 1247ms in one process > ")) << why->reason;
    EXPECT_EQ(expected_automatic_workers(config, remembered, 1.0, 1, 1)->reason, "the last automatic plan took 3");
    EXPECT_EQ(expected_automatic_workers(config, first, 5.0, 240, 24, 12)->reason,
              "first run: 12 test files for them to collect");
    // Every file the hedge could collect first has the project compile what the others share: where
    // that costs 300 ms or more, one worker starts, not one per four files.
    const auto three = expected_automatic_workers(config, first, 5.0, 240, 24, 12);
    ASSERT_TRUE(three && three->hedge);
    struct Shared {
        std::optional<bool> compiles;
        std::uint64_t count;
    };
    for (const Shared& s : std::vector<Shared>{{std::nullopt, three->count}, {false, three->count}, {true, 1}}) {
        double asked = 0.0;
        const CompilesFirst compiles_first = [&](double ms) {
            asked = ms;
            return s.compiles;
        };
        const auto hedge = expected_automatic_workers(config, first, 5.0, 240, 24, 12, 0.0, 0, compiles_first);
        ASSERT_TRUE(hedge && hedge->hedge);
        EXPECT_EQ(hedge->count, s.count);
        EXPECT_DOUBLE_EQ(asked, 300.0);
    }
    EXPECT_EQ(expected_automatic_workers(config, first, 5.0, 240, 24, 12, 0.0, 0, [](double) { return true; })->reason,
              "first run: 12 test files for it to collect; each first has the project compile at least 300ms of its "
              "source in every process");
    // A plan from the estimate weighs no compile: it is not asked.
    bool asked = false;
    const CompilesFirst never = [&](double) -> std::optional<bool> {
        asked = true;
        return true;
    };
    EXPECT_TRUE(expected_automatic_workers(config, first, 1245.0, 400, 40, 12, 0.0, 0, never));
    EXPECT_FALSE(asked);
}

TEST(Plan, NoShareOfTheWorkIsShorterThanItsLongestTest) {
    const std::uint64_t cores = available_parallelism();
    // A test runs whole on one worker: the workers take at least its time after their start.
    EXPECT_DOUBLE_EQ(parallel_estimate_ms(501.0, 31, 1, 8, 150.0, kQuiet, 500.0), 150.0 + 500.0 + 0.02);
    EXPECT_DOUBLE_EQ(parallel_estimate_ms(501.0, 31, 1, 8, 150.0, {}, 500.0), 150.0 + 500.0 + 0.008 + 1.0);
    // Where the share is longer it holds, and no test at all takes nothing.
    EXPECT_DOUBLE_EQ(parallel_estimate_ms(8000.0, 800, 0, 8, 150.0, kQuiet, 500.0), 150.0 + (8000.0 + 16.0) / 8);
    EXPECT_DOUBLE_EQ(parallel_estimate_ms(0.0, 0, 0, 8, 150.0, kQuiet, 500.0), 150.0);
    for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_DOUBLE_EQ(parallel_estimate_ms(80.0, 1000, 0, 8, 5.0, kQuiet, bad), 5.0 + (80.0 + 20.0) / 8) << bad;

    if (cores < 8) GTEST_SKIP() << "the plans below are those of an 8-core machine";
    struct Case {
        const char* name;
        std::uint64_t estimate;
        int tests;
        double longest;
        std::optional<std::uint64_t> workers;
    };
    const std::vector<Case> cases = {
        // One 0.5 s test and 30 trivial ones: eight workers would still wait for the one.
        {"one long test among quick ones", 501, 31, 500.0, std::nullopt},
        {"the same, its longest test unknown", 501, 31, 0.0, 8},
        // The rest pays for the workers: 4 s of other tests beside the long one.
        {"a long test among many that pay", 4500, 401, 500.0, 8},
        {"one test longer than all the others together", 4500, 401, 4400.0, std::nullopt},
    };
    for (const auto& c : cases) {
        PlanInputs in;
        in.mode = ex::Auto{};
        in.candidate = 8;
        in.cpus = 8;
        in.estimate = c.estimate;
        in.costs = kQuiet;
        in.longest_ms = c.longest;
        EXPECT_EQ(plan_execution(groups_of({{"a.py", c.tests}}), in).workers, c.workers) << c.name;
        // The first run's expectation, from the pre-scan, weighs the same bound.
        config::Config config;
        TestCache first;
        const auto expected = expected_automatic_workers(config, first, static_cast<double>(c.estimate),
                                                         static_cast<std::uint64_t>(c.tests), 1, 0, c.longest);
        EXPECT_EQ(expected ? std::optional(expected->count) : std::nullopt, c.workers ? std::optional(cores) : std::nullopt)
            << c.name;
    }
}

TEST(Plan, WorkersPayForImportingAgainWhatCollectionImportedHere) {
    // A module this process imported to collect it is imported again by the worker that runs its
    // tests: the workers share that work, and the one that runs a slow module waits for its import.
    RunCosts again = kQuiet;
    again.workers_measured = false;
    again.reimport_ms = 8000.0;
    EXPECT_DOUBLE_EQ(parallel_estimate_ms(800.0, 800, 0, 8, 100.0, again), 100.0 + (800.0 + 16.0 + 8000.0) / 8);
    // A measured worker figure holds those imports already, spread over the tests.
    RunCosts measured_again = again;
    measured_again.workers_measured = true;
    EXPECT_DOUBLE_EQ(parallel_estimate_ms(800.0, 800, 0, 8, 100.0, measured_again), 100.0 + (800.0 + 16.0) / 8);
    for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        RunCosts damaged = kQuiet;
        damaged.workers_measured = false;
        damaged.reimport_ms = bad;
        EXPECT_DOUBLE_EQ(parallel_estimate_ms(800.0, 800, 0, 8, 100.0, damaged), 100.0 + (800.0 + 16.0) / 8) << bad;
    }

    if (available_parallelism() < 8) GTEST_SKIP() << "the plans below are those of an 8-core machine";
    struct Case {
        const char* name;
        std::uint64_t estimate;
        std::vector<std::pair<std::string, int>> modules;
        double reimport_ms;
        double longest_ms;  // the longest module's tests and its import
        std::optional<std::uint64_t> workers;
    };
    const std::vector<Case> cases = {
        // Quick tests in modules that build their data as they are imported (seconds each): one
        // process has them imported already, each worker would import its modules again.
        {"quick tests in slow imports", 140, {{"a.py", 40}, {"b.py", 30}, {"c.py", 27}}, 8000.0, 4700.0, std::nullopt},
        {"the same, its imports left out", 140, {{"a.py", 40}, {"b.py", 30}, {"c.py", 27}}, 0.0, 0.0, 8},
        // Sixteen modules that take a second each to import, 2 s of tests: the workers would spend
        // 16 s importing them again, 2 s each, for what one process does in 2 s.
        {"many slow imports", 2000, {{"a.py", 10}, {"b.py", 10}, {"c.py", 10}, {"d.py", 10}, {"e.py", 10}, {"f.py", 10},
          {"g.py", 10}, {"h.py", 10}, {"i.py", 10}, {"j.py", 10}, {"k.py", 10}, {"l.py", 10}, {"m.py", 10},
          {"n.py", 10}, {"o.py", 10}, {"p.py", 10}}, 16000.0, 1000.0 + 125.0, std::nullopt},
        // One class of 130 tests in a module that takes a fifth of a second to import: the worker
        // that runs it takes longer than one process takes for the whole suite.
        {"one large module", 900, {{"a.py", 130}, {"b.py", 13}, {"c.py", 13}}, 220.0, 220.0 + 800.0, std::nullopt},
        {"the same, as if its tests could be split", 900, {{"a.py", 130}, {"b.py", 13}, {"c.py", 13}}, 0.0, 0.0, 8},
        // Slow tests spread over modules that import quickly: the workers still pay, as many as can
        // be busy before the longest module bounds them.
        {"slow tests, quick imports", 8000, {{"a.py", 200}, {"b.py", 200}, {"c.py", 200}, {"d.py", 200}}, 40.0,
         2000.0 + 10.0, 5},
    };
    for (const auto& c : cases) {
        PlanInputs in;
        in.mode = ex::Auto{};
        in.candidate = 8;
        in.cpus = 8;
        in.estimate = c.estimate;
        // The worker figure as a first run assumes it: no run has measured these imports yet.
        in.costs = kQuiet;
        in.costs.workers_measured = false;
        in.costs.reimport_ms = c.reimport_ms;
        in.longest_ms = c.longest_ms;
        in.worker_start_ms = 0.0;  // started while the run collected, as warm automatic runs do
        EXPECT_EQ(plan_execution(groups_of(c.modules), in).workers, c.workers) << c.name;
    }
}

TEST(Plan, ModuleWorkCountsWhatEachWorkerImportsAgain) {
    // a.py: two tests timed at 30 and 20 ms; b.py: one timed at 5 ms, one untimed; c.py: untimed.
    TestCache cache;
    cache.merge_timings({{NodeId("a.py::test_0"), 30.0, OutcomeKind::Passed},
                         {NodeId("a.py::test_1"), 20.0, OutcomeKind::Passed},
                         {NodeId("b.py::test_0"), 5.0, OutcomeKind::Passed}},
                        50);
    const auto groups = groups_of({{"a.py", 2}, {"b.py", 2}, {"c.py", 1}});
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, double>> imports;
        std::optional<std::uint64_t> estimate;
        bool with_tests;
        double reimport_ms;
        double longest_ms;
    };
    // The estimate of 79 ms leaves 24 ms to the two untimed tests: 12 ms each.
    const std::vector<Case> cases = {
        {"nothing imported here", {}, 79, true, 0.0, 50.0},
        {"a module imported here", {{"b.py", 100.0}}, 79, true, 100.0, 100.0 + 5.0 + 12.0},
        {"every module imported here", {{"a.py", 1.0}, {"b.py", 2.0}, {"c.py", 3.0}}, 79, true, 6.0, 51.0},
        {"a file with no test in the run", {{"d.py", 500.0}}, 79, true, 0.0, 50.0},
        {"a file collected twice counts once", {{"c.py", 7.0}, {"c.py", 9.0}}, 79, true, 9.0, 50.0},
        {"damaged figures count as nothing", {{"a.py", -3.0}, {"b.py", std::nan("")}}, 79, true, 0.0, 50.0},
        {"no estimate: untimed tests count as nothing", {{"c.py", 40.0}}, std::nullopt, true, 40.0, 50.0},
        {"a large suite weighs the imports alone", {{"b.py", 100.0}, {"c.py", 3.0}}, 79, false, 103.0, 100.0},
    };
    for (const auto& c : cases) {
        const ModuleWork work = module_work(groups, cache, &c.imports, c.estimate, 5, 3, 55.0, c.with_tests);
        EXPECT_DOUBLE_EQ(work.reimport_ms, c.reimport_ms) << c.name;
        EXPECT_DOUBLE_EQ(work.longest_ms, c.longest_ms) << c.name;
    }
    EXPECT_DOUBLE_EQ(module_work(groups, cache, nullptr, 79, 5, 3, 55.0, true).longest_ms, 50.0);

    // Weighed after a waiting worker's lead, which took in the import of the module it ran first,
    // an import counts only where it is longer than that lead.
    const std::vector<std::pair<std::string, double>> b_slow = {{"b.py", 100.0}};
    const ModuleWork work = module_work(groups, cache, &b_slow, 79, 5, 3, 55.0, true);
    struct Lead {
        double lead_ms;
        double longest_ms;
    };
    for (const auto& [lead_ms, longest_ms] : std::vector<Lead>{{0.0, 117.0},
                                                               {60.0, 40.0 + 17.0},
                                                               {90.0, 50.0},
                                                               {500.0, 50.0},
                                                               {-5.0, 117.0},
                                                               {std::nan(""), 117.0}})
        EXPECT_DOUBLE_EQ(longest_after_lead_ms(work, lead_ms), longest_ms) << lead_ms;
}

TEST(WorkerCosts, MeasuredFromTheLaterGroupsOrWithTheFirstOnesTails) {
    struct Case {
        const char* name;
        GroupSpans later, tails;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        // Enough tests past every worker's first group: those alone tell.
        {"later groups enough", {130.0, 100.0, 300}, {50.0, 10.0, 20}, 0.1},
        // Many workers, few groups: the first groups' stretches after their first answers join in.
        {"later groups too few", {12.0, 10.0, 20}, {190.0, 170.0, 180}, 0.11},
        {"every group a first one", {}, {190.0, 170.0, 180}, 20.0 / 180.0},
        // Tests that took longer than the span (timing at two ends) cost nothing beyond, never less.
        {"tests longer than their span", {}, {10.0, 12.0, 150}, 0.0},
        {"no test to tell", {}, {}, std::nullopt},
        {"a span that is no number", {std::nan(""), 1.0, 150}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto cost = worker_test_cost(c.later, c.tails);
        ASSERT_EQ(cost.has_value(), c.expected.has_value()) << c.name;
        if (cost) {
            EXPECT_NEAR(*cost, *c.expected, 1e-12) << c.name;
        }
    }
}

TEST(Plan, WeighsEachWorkerCountByWhatRunsOnItMeasured) {
    // 180 tests of 150 ms in all, in 12 modules, measured at 0.3 ms a test on a worker.
    RunCosts measured = kQuiet;
    measured.worker_test_ms = 0.3;
    struct Case {
        const char* name;
        std::vector<CountFigures> by_workers;
        bool start_fixed = false;
        std::uint64_t workers;  // the count taken
        bool by_count;
    };
    const std::vector<Case> cases = {
        {"nothing per count: the most workers", {}, false, 8, false},
        {"one count only: the most workers", {{2, 60.0, 0.3}}, false, 8, false},
        // Each worker more starts 40 ms later: their share of 204 ms never wins that back past two.
        {"starts that grow with the count", {{2, 60.0, 0.3}, {8, 300.0, 0.3}}, false, 2, true},
        {"the same, measured at three counts", {{2, 60.0, std::nullopt}, {4, 140.0, std::nullopt}, {8, 300.0, std::nullopt}},
         false, 2, true},
        // A worker's cost per test grows as each imports what the tests share once more: here fast
        // enough that more workers do more work than they share out.
        {"costs per test that grow with the count", {{2, 60.0, 0.2}, {8, 60.0, 6.2}}, false, 2, true},
        // A busy machine made the larger count look cheaper: no count starts faster beside more.
        {"figures that fall with the count are taken as flat", {{2, 200.0, 0.5}, {8, 100.0, 0.2}}, false, 8, true},
        // A start the project fixed, or one half done while collecting, stands for every count.
        {"a fixed start", {{2, 60.0, std::nullopt}, {8, 300.0, std::nullopt}}, true, 8, false},
        {"damaged figures are left out", {{2, std::nan(""), -1.0}, {8, 300.0, 0.3}}, false, 8, false},
    };
    for (const auto& c : cases) {
        const WorkerChoice choice = choose_worker_count(150.0, 180, 12, 8, 100.0, c.start_fixed, measured, 0.0, c.by_workers);
        EXPECT_EQ(choice.workers, c.workers) << c.name;
        EXPECT_EQ(choice.by_count, c.by_count) << c.name;
        // The estimate is that of the count taken, and no other count's is lower.
        for (std::uint64_t w = 2; w <= 8 && c.by_count; ++w) {
            const WorkerChoice one = choose_worker_count(150.0, 180, 12, w, 100.0, c.start_fixed, measured, 0.0, c.by_workers);
            EXPECT_GE(one.estimate_ms + 1e-9, choice.estimate_ms) << c.name << " at " << w;
        }
    }
    // Between two measured counts the figures lie on the line through them.
    const auto at5 = choose_worker_count(150.0, 180, 12, 5, 100.0, false, measured, 0.0, {{2, 60.0, 0.2}, {8, 300.0, 0.8}});
    EXPECT_DOUBLE_EQ(at5.start_ms, at5.workers == 2 ? 60.0 : 60.0 + 40.0 * static_cast<double>(at5.workers - 2));
    const auto only4 = choose_worker_count(150.0, 180, 12, 4, 100.0, false, measured, 0.0, {{2, 60.0, 0.2}, {8, 300.0, 0.8}});
    EXPECT_EQ(only4.workers, 2u);

    // The plan takes the count it weighed and says so; explicit counts are the user's.
    PlanInputs in;
    in.mode = ex::Auto{};
    in.candidate = 8;
    in.cpus = 8;
    in.estimate = 150;
    in.costs = measured;
    in.worker_start_ms = 100.0;
    in.by_workers = {{2, 20.0, 0.3}, {8, 260.0, 0.3}};
    const auto plan = plan_execution(spread(180, 12), in);
    EXPECT_EQ(plan.workers, 2u);
    EXPECT_EQ(plan.weighed_workers, 2u);
    EXPECT_TRUE(plan.weighed_by_count);
    in.mode = ex::Workers{6};
    in.candidate = 6;
    EXPECT_EQ(plan_execution(spread(180, 12), in).workers, 6u);
}

TEST(Plan, ChangesItsMindOnlyForAClearGain) {
    // One process at 100 ms; the workers estimated just below or above it.
    struct Case {
        const char* name;
        double start;  // of 8 workers; their share is 0 + 0.1 per test
        std::optional<std::uint64_t> last;
        bool parallel;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"no last plan: the lower estimate", 95.0, std::nullopt, true, false},
        {"no last plan, serial lower", 105.0, std::nullopt, false, false},
        {"last in one process, workers 5% ahead: stays", 95.0, 0, false, true},
        {"last in one process, workers 20% ahead: goes", 80.0, 0, true, false},
        {"last on workers, one process 5% ahead: stays", 105.0, 8, true, true},
        {"last on workers, one process 20% ahead: goes", 125.0, 8, false, false},
    };
    for (const auto& c : cases) {
        PlanInputs in;
        in.mode = ex::Auto{};
        in.candidate = 8;
        in.cpus = 8;
        in.estimate = 100;
        RunCosts costs;
        costs.inprocess_test_ms = 0.0;
        costs.worker_test_ms = 0.0;
        costs.module_ms = 0.0;
        costs.result_ms = 0.0;
        costs.workers_measured = costs.results_measured = costs.inprocess_measured = true;
        in.costs = costs;
        in.worker_start_ms = c.start - 100.0 / 8.0;
        in.last_automatic = c.last;
        const auto plan = plan_execution(spread(8, 8), in);
        EXPECT_EQ(plan.workers.has_value(), c.parallel) << c.name;
        EXPECT_EQ(plan.kept_by_margin, c.kept) << c.name;
    }
}

TEST(Plan, WorkersBegunWhileCollectingAreWeighedAsBegun) {
    RunCosts free;
    free.worker_test_ms = free.module_ms = free.result_ms = free.inprocess_test_ms = 0.0;
    // Three workers with 10 ms of their start left, more at 150 ms: 90 ms of work is done by the
    // three before any other has started (10 + 30); more workers would only join after it.
    EXPECT_DOUBLE_EQ(parallel_estimate_with_ready_ms(90.0, 90, 0, 3, 150.0, {3, 10.0}, free), 40.0);
    EXPECT_DOUBLE_EQ(parallel_estimate_with_ready_ms(90.0, 90, 0, 8, 150.0, {3, 10.0}, free), 40.0);
    // 900 ms: the three do 420 alone, then eight share the rest: (900 + 30 + 750) / 8.
    EXPECT_DOUBLE_EQ(parallel_estimate_with_ready_ms(900.0, 90, 0, 8, 150.0, {3, 10.0}, free), 210.0);
    // None begun: as ever; a figure left that is no number counts as nothing left.
    EXPECT_DOUBLE_EQ(parallel_estimate_with_ready_ms(900.0, 90, 0, 8, 150.0, {}, free),
                     parallel_estimate_ms(900.0, 90, 0, 8, 150.0, free));
    EXPECT_DOUBLE_EQ(parallel_estimate_with_ready_ms(90.0, 90, 0, 3, 150.0, {3, std::nan("")}, free), 30.0);
    // The longest test still runs whole on one of them.
    EXPECT_DOUBLE_EQ(parallel_estimate_with_ready_ms(90.0, 90, 0, 3, 150.0, {3, 10.0}, free, 60.0), 70.0);
    // The others take a group each as their sessions begin and answer it only once started: none
    // is done before its start and a module's share of the work. Three ready ones (nothing left)
    // and five more at 200 ms, 900 ms of work in M modules.
    struct Joining {
        std::uint64_t modules;
        double expected;
    };
    for (const Joining& j : std::vector<Joining>{
             {0, (900.0 + 5 * 200.0) / 8},   // no modules told: shared out as ever
             {90, (900.0 + 5 * 200.0) / 8},  // 10 ms a module: the share ends later
             {8, 200.0 + 900.0 / 8},         // 112.5 ms a module: each of the five ends at 312.5
         })
        EXPECT_DOUBLE_EQ(parallel_estimate_with_ready_ms(900.0, 90, j.modules, 8, 200.0, {3, 0.0}, free), j.expected)
            << j.modules;
    // Without any other, the three ready ones alone, whatever the modules.
    EXPECT_DOUBLE_EQ(parallel_estimate_with_ready_ms(900.0, 90, 6, 3, 200.0, {3, 0.0}, free), 300.0);

    // The plan takes no more workers than were begun where more would not finish sooner, and
    // more where the work is worth their start.
    struct Case {
        const char* name;
        std::uint64_t estimate;
        std::uint64_t workers;
    };
    for (const auto& c : std::vector<Case>{{"a little work: the three begun", 90, 3},
                                           {"much work: all eight", 9000, 8},
                                           // Two would do as well as three, bound by the longest test:
                                           // the third, begun already, costs nothing more.
                                           {"a long test: still the three begun", 60, 3}}) {
        PlanInputs in;
        in.longest_ms = 40.0;
        in.mode = ex::Auto{};
        in.candidate = 8;
        in.cpus = 8;
        in.estimate = c.estimate;
        in.costs = free;
        in.worker_start_ms = 150.0;
        in.ready_workers = 3;
        in.ready_start_ms = 10.0;
        const auto plan = plan_execution(spread(90, 9), in);
        EXPECT_EQ(plan.workers, c.workers) << c.name;
        EXPECT_EQ(plan.weighed_ready, c.workers == 3) << c.name;
    }
    // 900 ms in six modules: any worker beyond the three ready ones holds a module of 150 ms from
    // the phase's start and ends it 200 ms later than they could begin it (350 ms, against 300 ms
    // for the three alone). Counted as joining the shared work once started, six would look
    // sooner (250 ms).
    {
        PlanInputs in;
        in.mode = ex::Auto{};
        in.candidate = 6;
        in.cpus = 8;
        in.estimate = 900;
        in.costs = free;
        in.worker_start_ms = 200.0;
        in.start_fixed = true;
        in.ready_workers = 3;
        in.ready_start_ms = 0.0;
        const auto plan = plan_execution(spread(90, 6), in);
        EXPECT_EQ(plan.workers, 3u);
        EXPECT_TRUE(plan.weighed_ready);
    }
    // Three started but not counted as begun (they collected too little): the start is weighed
    // whole (150 + 400 ms on any count, against 600 in one process), and of the counts estimated
    // alike the plan keeps the three it has, or takes the fewest.
    for (const std::uint64_t started : {3u, 0u}) {
        PlanInputs in;
        in.mode = ex::Auto{};
        in.candidate = 8;
        in.cpus = 8;
        in.estimate = 600;
        in.longest_ms = 400.0;
        in.costs = free;
        in.worker_start_ms = 150.0;
        in.started_workers = started;
        EXPECT_EQ(plan_execution(spread(90, 9), in).workers, started ? 3u : 2u) << started;
    }
}
