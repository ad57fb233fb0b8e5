#include "query/fzf.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/pass_error.hpp"
#include "core/text/shell_quote.hpp"
#include "query/compile.hpp"
#include "query/detail.hpp"
#include "query/format.hpp"
#include "query/mod.hpp"

extern char** environ;

namespace vornale::query::fzf {

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Writes everything, going on after interrupted writes; a reader that went away ends the writing.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Ignores SIGINT, SIGQUIT and SIGPIPE for its lifetime, then puts the previous handlers back.
class IgnoreInterrupts {
public:
    IgnoreInterrupts() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &saved_int_);
        ::sigaction(SIGQUIT, &ignore, &saved_quit_);
        ::sigaction(SIGPIPE, &ignore, &saved_pipe_);
    }
    ~IgnoreInterrupts() {
        ::sigaction(SIGINT, &saved_int_, nullptr);
        ::sigaction(SIGQUIT, &saved_quit_, nullptr);
        ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    }
    IgnoreInterrupts(const IgnoreInterrupts&) = delete;
    IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;

private:
    struct sigaction saved_int_ {};
    struct sigaction saved_quit_ {};
    struct sigaction saved_pipe_ {};
};

}  // namespace

// The picker's ^E: the entry's file (field 2) at its line (field 3) in $EDITOR (else $VISUAL), the
// value split into words as a shell would ("code -w"). Whatever keeps the editor from running is
// said, and waits for Enter, so that the picker's screen does not wipe it out at once.
// Written without "(", ")" and "," so that fzf's own parsing of the binding never cuts it short.
const char* const kEditScript =
    "f=$1; l=$2; ed=$EDITOR; [ -n \"$ed\" ] || ed=$VISUAL; "
    "if [ -z \"$f\" ]; then echo \"vornale: this entry has no source file to edit\"; "
    "elif [ -z \"$ed\" ]; then echo \"vornale: no editor is set: set EDITOR to one - for example EDITOR=vim\"; "
    "else eval \"set -- $ed\" && \"$@\" \"+$l\" \"$f\"; s=$?; [ $s -eq 0 ] && exit 0; "
    "echo \"vornale: the editor '$ed' ended with status $s\"; fi; "
    "printf \"press Enter to return to the picker \"; read r";

PickerCommand picker_command(const config::cli::QueryArgs& args, std::string_view python_executable) {
    PickerCommand command;
    if (!python_executable.empty()) command.program = text::shell_quote(python_executable) + " -m vornale";
    for (const auto& path : args.paths) command.scope += " " + text::shell_quote(path);
    if (args.expression) command.scope += " -E " + text::shell_quote(*args.expression);
    return command;
}

std::vector<std::string> fzf_arguments(ResourceKind resource, const PickerCommand& command) {
    const std::string& self = command.program;
    std::vector<std::string> args = {
        "--ansi",
        "--delimiter=\t",
        "--with-nth=1",
        fmt::format("--preview={} query {}{} --detail {{1}} --color always", self, value_name(resource), command.scope),
        "--preview-window=right:50%:wrap",
        "--bind=ctrl-y:execute-silent(echo -n {1} | xclip -selection clipboard 2>/dev/null || echo -n {1} | pbcopy "
        "2>/dev/null)",
        fmt::format("--bind=ctrl-e:execute(sh -c {} vornale-edit {{2}} {{3}})", text::shell_quote(kEditScript)),
    };
    switch (resource) {
        case ResourceKind::Tests:
            args.insert(args.end(), {"--multi", fmt::format("--bind=enter:become({} run {{+1}})", self),
                                     fmt::format("--bind=ctrl-r:become({} debug {{1}})", self),
                                     "--header=TAB select │ ENTER run │ ^R debug │ ^Y copy │ ^E edit"});
            break;
        case ResourceKind::Fixtures:
            args.insert(args.end(), {fmt::format("--bind=enter:execute({} query fixtures --tree)", self),
                                     "--header=ENTER tree │ ^Y copy │ ^E edit"});
            break;
        case ResourceKind::Marks:
        case ResourceKind::Plugins: args.emplace_back("--header=^Y copy │ ^E edit"); break;
    }
    return args;
}

std::expected<int, SpawnError> run_with_input(const std::string& program, const std::vector<std::string>& arguments,
                                               const std::string& input) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(SpawnError{SpawnError::Stage::Start, os_error_text(errno)});
    int read_end = pipe_fds[0], write_end = pipe_fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end, STDIN_FILENO);
    // The interpreter ignores SIGPIPE, and ignored dispositions survive exec: the child gets the
    // defaults back, and an empty signal mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // While the picker owns the terminal, Ctrl-C is its way out: the keyboard's interrupt reaches
    // the whole foreground group, and must not end this process with an exception once the picker
    // has been quit. The child starts with default dispositions (set above).
    IgnoreInterrupts ignoring;
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(read_end);
    if (rc != 0) {
        ::close(write_end);
        if (rc == ENOENT) return std::unexpected(SpawnError{SpawnError::Stage::NotFound, os_error_text(rc)});
        return std::unexpected(SpawnError{SpawnError::Stage::Start, os_error_text(rc)});
    }

    // A picker quit before reading all its input makes the write fail (EPIPE, with SIGPIPE
    // ignored above); that is no error.
    write_all(write_end, input);
    ::close(write_end);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SpawnError{SpawnError::Stage::Wait, os_error_text(errno)});
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::expected<void, std::string> run_fzf(const config::cli::QueryArgs& args, const std::vector<std::string>& test_files,
                                         const SessionReads* session, const config::Config& config,
                                         std::string_view python_executable) {
    ResourceKind resource = resource_from_name(args.resource).value_or(ResourceKind::Tests);
    std::optional<Expr> expr;
    if (args.expression) {
        auto compiled = compile(*args.expression, resource);
        if (!compiled) return std::unexpected(compiled.error().message());
        expr = std::move(*compiled);
    }
    auto entries = collect_entries(resource, test_files, session, config);
    if (!entries) return pass_error(entries);
    if (expr) *entries = filter_entries(std::move(*entries), *expr);
    if (entries->empty()) return std::unexpected(std::string("no results to display"));

    // Each line: the name the picker shows, then (hidden) the file and line ^E opens; entries
    // without a file of their own (marks, plugins, built-in fixtures) leave those fields empty.
    auto lines = definition_lines(*entries);
    std::string input;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& e = (*entries)[i];
        const std::string* name = e.get("name");
        const std::string* source = e.get("source");
        bool file = source && !source->empty() && source->front() == '/';
        input += name ? *name : std::string();
        input += '\t';
        if (file) input += *source + "\t" + std::to_string(std::max<std::uint32_t>(lines[i], 1));
        else input += '\t';
        input += '\n';
    }
    auto ran = run_with_input("fzf", fzf_arguments(resource, picker_command(args, python_executable)), input);
    if (!ran) {
        switch (ran.error().stage) {
            case SpawnError::Stage::NotFound: return std::unexpected(std::string("fzf not found. Install fzf to use --fzf."));
            case SpawnError::Stage::Start: return std::unexpected("failed to spawn fzf: " + ran.error().text);
            case SpawnError::Stage::Wait: return std::unexpected("fzf error: " + ran.error().text);
        }
    }
    return {};
}

}  // namespace vornale::query::fzf
