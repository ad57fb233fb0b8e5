/*
 * Checks how configuration and command line become the shared state of a run. The first test fills
 * a Config by hand and calls build_shared; the others pass argument lists to setup, whose result
 * holds an ExitCode when the command is already answered and a PipelineShared when a run can go
 * on. The last test changes the current directory of the process, so it has to go back before it
 * ends.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/mod.hpp"
#include "pipeline/mod.hpp"

namespace vornale::pipeline {
namespace {

TEST(BuildShared, ColourTerminalAndReporterOptions) {
    // The use_tty and automatic colour expectations below hold only when standard output is no
    // terminal.
    if (::isatty(1)) GTEST_SKIP() << "needs standard output that is not a terminal";
    config::Config c;
    c.rootdir = "/nonexistent-vornale-root";
    c.color = config::ColorMode::Never;
    c.verbosity = config::Verbosity::Normal;
    c.durations = 5;
    c.tb = config::TbStyle::Line;
    config::cli::RunArgs run;
    run.tips = true;
    auto shared = build_shared(c, run, c.rootdir);
    ASSERT_TRUE(shared) << shared.error().text();
    EXPECT_FALSE(shared->color);
    EXPECT_FALSE(shared->use_tty);
    EXPECT_FALSE(shared->python_executable.empty());
    EXPECT_EQ(shared->rootdir, c.rootdir);
    const auto& opts = shared->reporter_opts;
    EXPECT_TRUE(opts.tips);
    EXPECT_FALSE(opts.warnings);
    EXPECT_EQ(opts.durations, 5u);
    EXPECT_EQ(opts.name_width, 45u);
    EXPECT_EQ(opts.tb, config::TbStyle::Line);

    // Auto colour without a terminal stays off; a debug session asks the styling facility.
    c.color = config::ColorMode::Auto;
    c.verbosity = config::Verbosity::Detailed;
    // No tips option is set here, unlike in run above, yet tips and warnings both come out on with
    // Detailed verbosity.
    auto automatic = build_shared(c, config::cli::QueryArgs{}, c.rootdir);
    ASSERT_TRUE(automatic);
    EXPECT_FALSE(automatic->color);
    EXPECT_TRUE(automatic->reporter_opts.tips);
    EXPECT_TRUE(automatic->reporter_opts.warnings);

    c.color = config::ColorMode::Always;
    auto always = build_shared(c, run, c.rootdir);
    ASSERT_TRUE(always);
    EXPECT_TRUE(always->color);
    // Forcing colour does not claim a terminal: the two settings are decided separately.
    EXPECT_FALSE(always->use_tty);
}

TEST(Setup, EarlyAnswersAndDispatchErrors) {
    auto version = setup({"--version"});
    ASSERT_TRUE(version);
    EXPECT_EQ(std::get<ExitCode>(*version), 0);
    // A refused command line is still a value and not an error: setup returns exit code 4 inside a
    // successful result, just as --version returns 0.
    auto usage = setup({"run", "--tb", "x"});
    ASSERT_TRUE(usage);
    EXPECT_EQ(std::get<ExitCode>(*usage), 4);
    auto validation = setup({"-x", "--maxfail", "1"});
    ASSERT_TRUE(validation);
    EXPECT_EQ(std::get<ExitCode>(*validation), 4);
    auto missing = setup({"/nonexistent-vornale-path"});
    ASSERT_TRUE(missing);
    EXPECT_EQ(std::get<ExitCode>(*missing), 4);
}

TEST(Setup, TargetsAreTakenFromTheCurrentDirectory) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("vornale-setup-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "tests" / "unit");
    // The temporary directory may be reached through a symbolic link. Resolving it keeps the
    // string comparisons below valid, and it must come after the directories are created because
    // canonical needs an existing path.
    root = fs::canonical(root);
    std::ofstream(root / "pyproject.toml") << "[tool.vornale]\nuse_gitignore = true\n";
    std::ofstream(root / "tests" / "unit" / "test_a.py") << "def test_a():\n    pass\n";
    fs::path before = fs::current_path();

    fs::current_path(root / "tests");
    // "unit" and "./unit/" name the same directory and collapse into one entry. The third target
    // adds its file to the paths and its full id to node_ids, which gives two paths and one id.
    auto from_tests = setup({"--no-use-gitignore", "unit", "./unit/", "unit/test_a.py::test_a"});
    ASSERT_TRUE(from_tests);
    const auto& shared = std::get<PipelineShared>(*from_tests);
    EXPECT_EQ(shared.rootdir, root.string());
    EXPECT_EQ(shared.config.paths.paths,
              (std::vector<std::string>{(root / "tests/unit").string(), (root / "tests/unit/test_a.py").string()}));
    ASSERT_EQ(shared.config.filter.node_ids.size(), 1u);
    EXPECT_EQ(shared.config.filter.node_ids[0].view(), (root / "tests/unit/test_a.py").string() + "::test_a");
    // The command-line flag wins over use_gitignore = true in pyproject.toml; the second setup
    // call, without the flag, keeps the file's value.
    EXPECT_FALSE(shared.config.paths.use_gitignore);
    EXPECT_TRUE(shared.config.filter.explicit_targets);

    fs::current_path(root / "tests" / "unit");
    auto bare_file = setup({"test_a.py"});
    ASSERT_TRUE(bare_file);
    EXPECT_EQ(std::get<PipelineShared>(*bare_file).rootdir, root.string());
    EXPECT_TRUE(std::get<PipelineShared>(*bare_file).config.paths.use_gitignore);

    // Leave the tree before deleting it, or later tests would start in a directory that no longer
    // exists.
    fs::current_path(before);
    fs::remove_all(root);
}

}  // namespace
}  // namespace vornale::pipeline
