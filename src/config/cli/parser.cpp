/*
 * Turns an argument list into nested Matches by walking a tree of CommandDef values, and renders
 * usage, help and error text from the same tree. parse drops the program name and hands the rest
 * to a Parser, which keeps a stack of levels, one per command entered. Words are sorted against
 * the top level into options, subcommands and positionals, and values pass through record. finish
 * then adds environment values and checks conflicts and required positionals before a subcommand
 * is entered or at the end. Help and version requests also return as errors, so callers must look
 * at the kind.
 */
#include "config/cli/parser.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace vornale::config::cli::parser {

// The pointer refers into this definition's own list, so it lasts only as long as the definition
// stays alive and its subcommands are not changed. Hidden subcommands are found too; hiding
// affects the help listing, not parsing.
const CommandDef* CommandDef::find_subcommand(std::string_view wanted) const {
    for (const auto& sub : subcommands)
        if (sub.name == wanted) return &sub;
    return nullptr;
}

const Arg* CommandDef::find_arg(std::string_view wanted) const {
    for (const auto& arg : args)
        if (arg.id == wanted) return &arg;
    return nullptr;
}

bool Matches::present(std::string_view id) const { return count(id) > 0; }

std::size_t Matches::count(std::string_view id) const {
    auto it = args.find(std::string(id));
    return it == args.end() ? 0 : it->second.occurrences;
}

// Gives nullopt both for an argument that is absent and for one that occurred without a value,
// such as a plain flag. Use present to tell the two apart.
std::optional<std::string> Matches::value(std::string_view id) const {
    auto it = args.find(std::string(id));
    if (it == args.end() || it->second.values.empty()) return std::nullopt;
    return it->second.values.front();
}

std::vector<std::string> Matches::values(std::string_view id) const {
    auto it = args.find(std::string(id));
    return it == args.end() ? std::vector<std::string>{} : it->second.values;
}

// Moves the entry out and erases it, so a second take of the same id gives nullopt and present
// turns false. Read anything else needed from the entry before taking it.
std::optional<ArgMatch> Matches::take(std::string_view id) {
    auto it = args.find(std::string(id));
    if (it == args.end()) return std::nullopt;
    ArgMatch out = std::move(it->second);
    args.erase(it);
    return out;
}

// Jaro similarity from 0 to 1, compared byte by byte, used for the "similar ... exists" tips. For
// "lsit" and "list" the window is 1, all 4 letters match and 2 of them are out of order, so the
// score is (4/4 + 4/4 + (4 - 1)/4) / 3, about 0.92.
double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // How far apart two equal letters may stand and still match. The inner max keeps the
    // subtraction from wrapping below zero for one-letter strings: lengths 1 and 1 give 0, lengths
    // 4 and 5 give 1.
    const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
    std::vector<bool> a_hit(a.size(), false), b_hit(b.size(), false);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The indices are unsigned, so the lower bound is clamped by a comparison before
        // subtracting. When i lies far past the end of b, lo can exceed hi and the inner loop
        // simply does not run.
        std::size_t lo = i > window ? i - window : 0;
        std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // A letter of b can be claimed once only, so repeated letters in a do not all match
            // the same position.
            if (b_hit[j] || a[i] != b[j]) continue;
            a_hit[i] = b_hit[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0, k = 0;
    // Walks the matched letters of both strings in step. Both hold the same number of hits, so the
    // search for the next hit in b cannot run off its end. A swapped pair is counted twice here,
    // which is why the formula halves the count.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_hit[i]) continue;
        while (!b_hit[k]) ++k;
        if (a[i] != b[k]) ++transpositions;
        ++k;
    }
    double m = static_cast<double>(matches);
    return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

namespace {

// What follows an option's name in usage and help. The brackets of an attached value include the
// "=", since such a value cannot be given as a separate word. A counted option shows "..." only
// when it has no long name.
std::string value_part(const Arg& arg) {
    switch (arg.kind) {
        case ArgKind::Value: return fmt::format(" <{}>", arg.value_name);
        case ArgKind::AttachedValue: return fmt::format("[=<{}>]", arg.value_name);
        case ArgKind::Count: return arg.long_name.empty() ? "..." : "";
        default: return "";
    }
}

std::string positional_form(const Arg& arg) {
    std::string out = arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
    return arg.multiple ? out + "..." : out;
}

// The left column of a help row.
std::string help_form(const Arg& arg) {
    if (arg.kind == ArgKind::Positional) return positional_form(arg);
    // Relies on an option having at least one name: with no long name, the short one is
    // dereferenced unchecked. usage_form relies on the same rule.
    if (arg.long_name.empty()) return fmt::format("-{}{}", *arg.short_name, value_part(arg));
    if (arg.short_name) return fmt::format("-{}, --{}{}", *arg.short_name, arg.long_name, value_part(arg));
    // The four spaces take the place of "-x, ", so long names line up whether or not an option has
    // a short one.
    return fmt::format("    --{}{}", arg.long_name, value_part(arg));
}

std::string joined_names(const std::vector<PossibleValue>& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ", ";
        out += v.name;
    }
    return out;
}

bool values_have_help(const Arg& arg) {
    return std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                       [](const PossibleValue& v) { return !v.help.empty(); });
}

// Follows the path as far as its names resolve and returns the last command reached, so the result
// is never null. An empty path gives the root.
const CommandDef* descend(const CommandDef& root, std::span<const std::string> path) {
    const CommandDef* cmd = &root;
    for (const auto& name : path) {
        const CommandDef* sub = cmd->find_subcommand(name);
        if (!sub) break;
        cmd = sub;
    }
    return cmd;
}

bool has_options(const CommandDef& cmd) {
    return std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) { return a.kind != ArgKind::Positional; });
}

constexpr std::string_view kMoreInfo = "For more information, try '--help'.";

}  // namespace

// Names an option by its long form when it has one, so an error message reads the same whether the
// user typed the short or the long spelling.
std::string usage_form(const Arg& arg) {
    if (arg.kind == ArgKind::Positional) return positional_form(arg);
    if (arg.long_name.empty()) return fmt::format("-{}{}", *arg.short_name, value_part(arg));
    return fmt::format("--{}{}", arg.long_name, value_part(arg));
}

std::string render_usage(const CommandDef& root, std::span<const std::string> path, std::string_view bin) {
    const CommandDef* cmd = descend(root, path);
    std::string out(bin);
    for (const auto& name : path) out += " " + name;
    // Looks at declared options only. The built-in help and version entries do not count, so a
    // command with nothing else shows no [OPTIONS].
    if (has_options(*cmd)) out += " [OPTIONS]";
    for (const auto& arg : cmd->args)
        if (arg.kind == ArgKind::Positional) out += " " + positional_form(arg);
    if (!cmd->subcommands.empty()) out += " [COMMAND]";
    return out;
}

std::string render_help(const CommandDef& root, std::span<const std::string> path, std::string_view bin,
                        bool long_help) {
    const CommandDef* cmd = descend(root, path);
    struct Row {
        std::string form;
        std::string help;
        const Arg* arg = nullptr;
    };
    struct Section {
        std::string title;
        std::vector<Row> rows;
    };
    std::vector<Section> sections;
    // Finds a section by title or appends it, so sections keep the order in which they were first
    // asked for. The returned reference points into the vector and a later append can invalidate
    // it; use it before asking for another section.
    auto section = [&](const std::string& title) -> Section& {
        for (auto& s : sections)
            if (s.title == title) return s;
        sections.push_back({title, {}});
        return sections.back();
    };
    // Creating these two sections before the rows are sorted in fixes their place: Arguments first
    // if there are positionals, then Options, then custom headings in order of declaration.
    bool has_positionals = false;
    for (const auto& arg : cmd->args) has_positionals |= arg.kind == ArgKind::Positional;
    if (has_positionals) section("Arguments");
    section("Options");
    for (const auto& arg : cmd->args) {
        std::string title = arg.kind == ArgKind::Positional ? "Arguments" : arg.heading.empty() ? "Options" : arg.heading;
        section(title).rows.push_back({help_form(arg), arg.help, &arg});
    }
    // The built-in help and version entries close the plain options.
    auto& plain = section("Options");
    plain.rows.push_back({"-h, --help", long_help ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')"});
    if (!cmd->version.empty()) plain.rows.push_back({"-V, --version", "Print version"});

    // One width for all sections, so the help column lines up across the whole page and not just
    // within a section.
    std::size_t width = 0;
    for (const auto& s : sections)
        for (const auto& r : s.rows) width = std::max(width, r.form.size());

    std::string out;
    if (!cmd->about.empty()) out += cmd->about + "\n\n";
    out += "Usage: " + render_usage(root, path, bin) + "\n";

    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& sub : cmd->subcommands)
        if (!sub.hidden) commands.emplace_back(sub.name, sub.about);
    // The help entry is not a real subcommand but a word that the parser handles itself. It is
    // listed whenever subcommands exist, even if they are all hidden.
    if (!cmd->subcommands.empty())
        commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    if (!commands.empty()) {
        std::size_t cw = 0;
        for (const auto& [name, _] : commands) cw = std::max(cw, name.size());
        out += "\nCommands:\n";
        for (const auto& [name, about] : commands)
            out += fmt::format("  {:<{}}  {}", name, cw, about) + "\n";
    }

    for (const auto& s : sections) {
        if (s.rows.empty()) continue;
        out += "\n" + s.title + ":\n";
        bool first = true;
        for (const auto& r : s.rows) {
            const Arg* arg = r.arg;
            if (!long_help) {
                std::string help = r.help;
                if (arg && !arg->possible_values.empty())
                    help += (help.empty() ? "" : " ") + fmt::format("[possible values: {}]", joined_names(arg->possible_values));
                // A row without help is not padded, which avoids trailing spaces.
                std::string line = help.empty() ? "  " + r.form : fmt::format("  {:<{}}  {}", r.form, width, help);
                out += line + "\n";
                continue;
            }
            if (!first) out += "\n";
            first = false;
            out += "  " + r.form + "\n";
            const std::string indent(10, ' ');
            if (!r.help.empty()) out += indent + r.help + "\n";
            if (arg && !arg->possible_values.empty()) {
                if (values_have_help(*arg)) {
                    std::size_t nw = 0;
                    // The longest value name sets where the explanations start. With "auto" and
                    // "never" it is 5, so "auto" gets one extra space after its colon and "never"
                    // gets none.
                    for (const auto& v : arg->possible_values) nw = std::max(nw, v.name.size());
                    out += "\n" + indent + "Possible values:\n";
                    for (const auto& v : arg->possible_values) {
                        if (v.help.empty()) out += indent + "- " + v.name + "\n";
                        else out += indent + fmt::format("- {}: {:<{}}{}", v.name, "", nw - v.name.size(), v.help) + "\n";
                    }
                } else {
                    out += "\n" + indent + fmt::format("[possible values: {}]", joined_names(arg->possible_values)) + "\n";
                }
            }
        }
    }
    if (!cmd->after_help.empty()) out += "\n" + cmd->after_help + "\n";
    return out;
}

// Same layout as Parser::error, but with the root command's usage line, as no subcommand path is
// known here.
ParseError make_error(ErrorKind kind, std::string_view message, const CommandDef& root, std::string_view bin) {
    return {kind, fmt::format("error: {}\n\nUsage: {}\n\n{}", message, render_usage(root, {}, bin), kMoreInfo)};
}

namespace {

// State for a single parse. The root definition is held by reference and must outlive the parser.
// path_ grows as subcommands are entered and is never reset, so make a new Parser for each list;
// error and help read it to show the usage of the command reached so far.
class Parser {
public:
    Parser(const CommandDef& root, std::string_view bin) : root_(root), bin_(bin) {}

    std::expected<Matches, ParseError> run(std::span<const std::string> words);

private:
    // One command being parsed. matches points at the caller's result or at a nested Matches owned
    // through a shared_ptr, so it stays valid when the stack of levels reallocates.
    struct Level {
        const CommandDef* def;
        Matches* matches;
        std::size_t positional_index = 0;
        std::vector<std::string> order;  // ids in order of first occurrence
    };

    ParseError error(ErrorKind kind, const std::string& message) const {
        return {kind, fmt::format("error: {}\n\nUsage: {}\n\n{}", message, render_usage(root_, path_, bin_), kMoreInfo)};
    }
    ParseError bare_error(ErrorKind kind, const std::string& message) const {
        return {kind, fmt::format("error: {}\n\n{}", message, kMoreInfo)};
    }
    ParseError help(bool long_help) const {
        return {ErrorKind::DisplayHelp, render_help(root_, path_, bin_, long_help)};
    }

    std::optional<ParseError> record(Level& level, const Arg& arg, std::optional<std::string> value);
    std::optional<ParseError> check_value(const Arg& arg, const std::string& value) const;
    std::optional<ParseError> finish(Level& level);
    ParseError unknown_argument(const Level& level, const std::string& word) const;

    const CommandDef& root_;
    std::string bin_;
    std::vector<std::string> path_;
};

// Returns the error, or nullopt for an acceptable value. A list of possible values settles the
// matter by itself, and the validator is consulted only for arguments without such a list. Values
// from the command line and from the environment both come through here.
std::optional<ParseError> Parser::check_value(const Arg& arg, const std::string& value) const {
    if (!text::is_valid(value)) return error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
    if (!arg.possible_values.empty()) {
        for (const auto& v : arg.possible_values)
            if (v.name == value) return std::nullopt;
        std::string text = value.empty()
                               ? fmt::format("error: a value is required for '{}' but none was supplied", usage_form(arg))
                               : fmt::format("error: invalid value '{}' for '{}'", value, usage_form(arg));
        text += fmt::format("\n  [possible values: {}]", joined_names(arg.possible_values));
        const PossibleValue* best = nullptr;
        // A suggestion has to score strictly above 0.7, and a later candidate must beat the best
        // so far, so on a tie the one declared first is kept.
        double best_score = 0.7;
        for (const auto& v : arg.possible_values) {
            double score = jaro(value, v.name);
            if (score > best_score) {
                best_score = score;
                best = &v;
            }
        }
        if (best && !value.empty()) text += fmt::format("\n\n  tip: a similar value exists: '{}'", best->name);
        text += fmt::format("\n\n{}", kMoreInfo);
        return ParseError{ErrorKind::InvalidValue, std::move(text)};
    }
    if (arg.validator) {
        // The validator's result is the reason for refusal; an empty result means that the value
        // is accepted.
        if (auto reason = arg.validator(value))
            return bare_error(ErrorKind::ValueValidation,
                              fmt::format("invalid value '{}' for '{}': {}", value, usage_form(arg), *reason));
    }
    return std::nullopt;
}

// Stores one occurrence. Repetition is refused before the value is checked, so a second use is
// reported as repeated even if its value is also bad. Only counted options and multiple
// positionals may occur more than once.
std::optional<ParseError> Parser::record(Level& level, const Arg& arg, std::optional<std::string> value) {
    ArgMatch& slot = level.matches->args[arg.id];
    bool repeatable = arg.kind == ArgKind::Count || (arg.kind == ArgKind::Positional && arg.multiple);
    if (slot.occurrences > 0 && !repeatable)
        return error(ErrorKind::ArgumentRepeated, fmt::format("the argument '{}' cannot be used multiple times", usage_form(arg)));
    if (value) {
        if (auto failure = check_value(arg, *value)) return failure;
        slot.values.push_back(std::move(*value));
    }
    // Must come before the increment, since a count of zero is what marks the first occurrence.
    // This keeps each id in order once, which the pairwise conflict check in finish depends on.
    if (slot.occurrences == 0) level.order.push_back(arg.id);
    // A counted option stops at 255 and further uses are accepted without effect.
    if (arg.kind != ArgKind::Count || slot.occurrences < 255) ++slot.occurrences;
    return std::nullopt;
}

ParseError Parser::unknown_argument(const Level& level, const std::string& word) const {
    std::string message = fmt::format("unexpected argument '{}' found", word);
    if (word.starts_with("--")) {
        // Cuts the dashes and any "=value" so that only the name is compared: "--colr=x" has its
        // "=" at 6, and the 4 characters from position 2 give "colr".
        std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
        const Arg* best = nullptr;
        double best_score = 0.7;
        for (const auto& arg : level.def->args) {
            if (arg.long_name.empty()) continue;
            double score = jaro(name, arg.long_name);
            if (score > best_score) {
                best_score = score;
                best = &arg;
            }
        }
        if (best) message += fmt::format("\n\n  tip: a similar argument exists: '--{}'", best->long_name);
    } else if (!word.starts_with("-") && word != "--") {
        message += fmt::format("\n\n  tip: to pass '{}' as a value, use '-- {}'", word, word);
    }
    return error(ErrorKind::UnknownArgument, message);
}

// Completes a level once all its words are read. Environment values go in first, so that they take
// part in the conflict check and can satisfy a required positional.
std::optional<ParseError> Parser::finish(Level& level) {
    for (const auto& arg : level.def->args) {
        // The command line wins: a variable is not even looked at, and so cannot cause an error,
        // when the argument was given.
        if (!arg.env || level.matches->present(arg.id)) continue;
        const char* raw = std::getenv(arg.env->c_str());
        if (!raw) continue;
        std::string text(raw);
        if (arg.kind == ArgKind::Flag || arg.kind == ArgKind::Count) {
            // Flags and counted options accept exactly "true" or "false" from the environment.
            // "true" counts as one occurrence and "false" leaves the argument absent; a variable
            // set to an empty text is an error.
            if (text == "true") {
                level.matches->args[arg.id].occurrences = 1;
                level.order.push_back(arg.id);
            } else if (text != "false") {
                return bare_error(ErrorKind::ValueValidation,
                                  fmt::format("invalid value '{}' for '{}': expected \"true\" or \"false\" (from the "
                                              "environment variable {})",
                                              text, usage_form(arg), *arg.env));
            }
            continue;
        }
        if (auto failure = check_value(arg, text)) return failure;
        auto& slot = level.matches->args[arg.id];
        slot.values.push_back(text);
        slot.occurrences = 1;
        level.order.push_back(arg.id);
    }
    for (std::size_t i = 0; i < level.order.size(); ++i) {
        const Arg* later = level.def->find_arg(level.order[i]);
        // Compares each pair once. It is enough for one side to list the other as a conflict, and
        // the message names the argument that came later first.
        for (std::size_t j = 0; j < i; ++j) {
            const Arg* earlier = level.def->find_arg(level.order[j]);
            auto lists = [](const Arg* a, const Arg* b) {
                return std::find(a->conflicts.begin(), a->conflicts.end(), b->id) != a->conflicts.end();
            };
            if (lists(later, earlier) || lists(earlier, later))
                return error(ErrorKind::ArgumentConflict, fmt::format("the argument '{}' cannot be used with '{}'",
                                                                      usage_form(*later), usage_form(*earlier)));
        }
    }
    // Gathers all missing positionals so that one message can name them together.
    std::vector<std::string> missing;
    for (const auto& arg : level.def->args)
        if (arg.kind == ArgKind::Positional && arg.required && !level.matches->present(arg.id))
            missing.push_back(positional_form(arg));
    if (!missing.empty()) {
        std::string message = "the following required arguments were not provided:";
        for (const auto& m : missing) message += "\n  " + m;
        return error(ErrorKind::MissingRequiredArgument, message);
    }
    return std::nullopt;
}

// Reads the words from left to right and stops at the first problem, or at the first help or
// version request. An error earlier in the list therefore wins over a later --help, and words
// after --help are not checked.
std::expected<Matches, ParseError> Parser::run(std::span<const std::string> words) {
    Matches top;
    std::vector<Level> levels;
    levels.push_back(Level{&root_, &top, 0, {}});
    bool positional_only = false;

    for (std::size_t i = 0; i < words.size(); ++i) {
        Level& level = levels.back();
        const CommandDef& cmd = *level.def;
        const std::string& word = words[i];
        if (!text::is_valid(word)) return std::unexpected(error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments"));

        // The first "--" is dropped and turns off options and subcommand names for the rest of the
        // list. A second "--" is then an ordinary positional.
        if (!positional_only && word == "--") {
            positional_only = true;
            continue;
        }
        if (!positional_only && word.starts_with("--")) {
            std::size_t eq = word.find('=');
            std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            std::optional<std::string> attached;
            // "--name=" attaches an empty text, which is a supplied value and differs from
            // "--name" with nothing attached.
            if (eq != std::string::npos) attached = word.substr(eq + 1);
            if (name == "help" && !attached) return std::unexpected(help(true));
            if (name == "version" && !attached && !cmd.version.empty())
                return std::unexpected(ParseError{ErrorKind::DisplayVersion, fmt::format("{} {}\n", bin_, cmd.version)});
            const Arg* arg = nullptr;
            // The test for an empty long name matters for a word such as "--=x", whose name part
            // is empty and would otherwise match an option that has only a short name.
            for (const auto& a : cmd.args)
                if (a.kind != ArgKind::Positional && !a.long_name.empty() && a.long_name == name) arg = &a;
            if (!arg) return std::unexpected(unknown_argument(level, word));
            std::optional<std::string> value;
            switch (arg->kind) {
                case ArgKind::Flag:
                case ArgKind::Count:
                    if (attached)
                        return std::unexpected(error(ErrorKind::UnexpectedValue,
                                                     fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                                 *attached, usage_form(*arg))));
                    break;
                case ArgKind::AttachedValue:
                    // Without "=", the bare value is used and the next word is left alone to be
                    // read as a subcommand or positional.
                    value = attached ? *attached : arg->bare_value;
                    break;
                case ArgKind::Value:
                    if (attached) {
                        value = *attached;
                    } else if (i + 1 < words.size() && (!words[i + 1].starts_with("-") || words[i + 1] == "-")) {
                        // The increment consumes the next word, so the loop does not read it
                        // again; check_value does the UTF-8 test that the loop would have done. A
                        // word starting with "-" is not taken, except "-" itself: a value like -5
                        // has to be written as --name=-5.
                        value = words[++i];
                    } else {
                        std::string text = fmt::format("error: a value is required for '{}' but none was supplied", usage_form(*arg));
                        if (!arg->possible_values.empty())
                            text += fmt::format("\n  [possible values: {}]", joined_names(arg->possible_values));
                        return std::unexpected(ParseError{ErrorKind::MissingValue, text + fmt::format("\n\n{}", kMoreInfo)});
                    }
                    break;
                case ArgKind::Positional: break;
            }
            if (auto failure = record(level, *arg, std::move(value))) return std::unexpected(*failure);
            continue;
        }
        // A cluster of short options, handled letter by letter. A lone "-" is too short to qualify
        // and is treated as a plain word.
        if (!positional_only && word.size() > 1 && word[0] == '-') {
            for (std::size_t j = 1; j < word.size(); ++j) {
                char c = word[j];
                if (c == 'h') return std::unexpected(help(false));
                if (c == 'V' && !cmd.version.empty())
                    return std::unexpected(ParseError{ErrorKind::DisplayVersion, fmt::format("{} {}\n", bin_, cmd.version)});
                const Arg* arg = nullptr;
                for (const auto& a : cmd.args)
                    if (a.short_name && *a.short_name == c) arg = &a;
                if (!arg) return std::unexpected(unknown_argument(level, fmt::format("-{}", word.substr(j, 1))));
                if (arg->kind == ArgKind::Value) {
                    std::string rest = word.substr(j + 1);
                    // One leading "=" is dropped, so with a value option k both "-kfoo" and
                    // "-k=foo" give "foo". "-k=" gives an empty value rather than a missing one,
                    // because the test below looks at the length of the word.
                    if (rest.starts_with("=")) rest = rest.substr(1);
                    std::optional<std::string> value;
                    if (j + 1 < word.size()) value = rest;
                    else if (i + 1 < words.size() && (!words[i + 1].starts_with("-") || words[i + 1] == "-")) value = words[++i];
                    if (!value) {
                        std::string text = fmt::format("error: a value is required for '{}' but none was supplied", usage_form(*arg));
                        if (!arg->possible_values.empty())
                            text += fmt::format("\n  [possible values: {}]", joined_names(arg->possible_values));
                        return std::unexpected(ParseError{ErrorKind::MissingValue, text + fmt::format("\n\n{}", kMoreInfo)});
                    }
                    if (auto failure = record(level, *arg, std::move(value))) return std::unexpected(*failure);
                    // The value used up the rest of the word, so no letters remain to be read as
                    // options.
                    break;
                }
                std::optional<std::string> value;
                if (arg->kind == ArgKind::AttachedValue) value = arg->bare_value;
                if (auto failure = record(level, *arg, std::move(value))) return std::unexpected(*failure);
            }
            continue;
        }

        // A word that is not an option: a subcommand name, or the next positional.
        if (!positional_only && !cmd.subcommands.empty() && level.matches->subcommand_name.empty() &&
            level.positional_index == 0) {
            if (word == "help") {
                std::vector<std::string> target;
                const CommandDef* at = &cmd;
                // Each word after help must name a subcommand of the one before it. With no words
                // after it, the help of the current command is shown.
                for (std::size_t k = i + 1; k < words.size(); ++k) {
                    const CommandDef* sub = at->find_subcommand(words[k]);
                    if (!sub)
                        return std::unexpected(error(ErrorKind::InvalidSubcommand,
                                                     fmt::format("unrecognized subcommand '{}'", words[k])));
                    target.push_back(words[k]);
                    at = sub;
                }
                // The target is relative to the current command, while render_help expects a path
                // from the root.
                std::vector<std::string> full = path_;
                full.insert(full.end(), target.begin(), target.end());
                return std::unexpected(ParseError{ErrorKind::DisplayHelp, render_help(root_, full, bin_, true)});
            }
            if (const CommandDef* sub = cmd.find_subcommand(word)) {
                // The outer command is completed before path_ grows, so its errors show its own
                // usage line. From here on, words are matched against the subcommand alone; an
                // option of the outer command is no longer recognised unless the subcommand
                // declares it too.
                if (auto failure = finish(level)) return std::unexpected(*failure);
                level.matches->subcommand_name = sub->name;
                level.matches->subcommand = std::make_shared<Matches>();
                Matches* inner = level.matches->subcommand.get();
                path_.push_back(sub->name);
                // This can reallocate the stack and leave the level reference dangling, so nothing
                // may use level between here and the next turn of the loop.
                levels.push_back(Level{sub, inner, 0, {}});
                continue;
            }
            // If the command takes positionals, an unknown word falls through and becomes one.
            // Otherwise it can only be a mistyped subcommand and is reported as such.
            bool takes_positionals = std::any_of(cmd.args.begin(), cmd.args.end(),
                                                 [](const Arg& a) { return a.kind == ArgKind::Positional; });
            if (!takes_positionals) {
                std::string message = fmt::format("unrecognized subcommand '{}'", word);
                const CommandDef* best = nullptr;
                double best_score = 0.7;
                for (const auto& sub : cmd.subcommands) {
                    double score = jaro(word, sub.name);
                    if (score > best_score) {
                        best_score = score;
                        best = &sub;
                    }
                }
                if (best) message += fmt::format("\n\n  tip: a similar subcommand exists: '{}'", best->name);
                return std::unexpected(error(ErrorKind::InvalidSubcommand, message));
            }
        }
        std::vector<const Arg*> positionals;
        for (const auto& a : cmd.args)
            if (a.kind == ArgKind::Positional) positionals.push_back(&a);
        if (level.positional_index >= positionals.size()) return std::unexpected(unknown_argument(level, word));
        const Arg* arg = positionals[level.positional_index];
        // A multiple positional keeps its index and so goes on taking the positionals that follow;
        // one declared after it would not be reached.
        if (!arg->multiple) ++level.positional_index;
        if (auto failure = record(level, *arg, word)) return std::unexpected(*failure);
    }
    // The outer levels were completed when their subcommands were entered, so only the innermost
    // one is left.
    if (auto failure = finish(levels.back())) return std::unexpected(*failure);
    return top;
}

}  // namespace

// Expects the program name as the first word and uses its last path component in usage and version
// text: "/usr/bin/tool" becomes "tool". An empty list is accepted, takes the name from the root
// definition and parses as a call without arguments.
std::expected<Matches, ParseError> parse(const CommandDef& root, std::span<const std::string> argv) {
    std::string bin = argv.empty() ? root.name : argv[0];
    std::size_t slash = bin.find_last_of('/');
    if (slash != std::string::npos) bin = bin.substr(slash + 1);
    Parser parser(root, bin);
    return parser.run(argv.empty() ? argv : argv.subspan(1));
}

}  // namespace vornale::config::cli::parser
