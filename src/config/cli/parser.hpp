// A small declarative command-line parser: a tree of command definitions that parsing, help
// rendering and the completion generator all read. Errors come back as values carrying their kind
// and their rendered text; nothing here prints or exits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornale::config::cli::parser {

enum class ArgKind {
    Flag,           // no value; given once at most
    Count,          // no value; counts its occurrences
    Value,          // exactly one value, attached with "=" or in the next word
    AttachedValue,  // an optional value taken only when attached with "="; bare stands for `bare_value`
    Positional,
};

struct PossibleValue {
    std::string name;
    std::string help;  // empty: none
};

// Checks one value text; returns the reason of a refusal.
using Validator = std::function<std::optional<std::string>(std::string_view)>;

struct Arg {
    std::string id;
    std::optional<char> short_name;
    std::string long_name;  // without the leading "--"; empty for short-only options and positionals
    std::string value_name;
    ArgKind kind = ArgKind::Flag;
    std::string help;
    std::string heading;  // empty: listed with the plain options
    std::vector<PossibleValue> possible_values;  // non-empty: the value must be one of these names
    std::string bare_value;                      // AttachedValue only
    bool multiple = false;                       // Positional only: takes every remaining word
    bool required = false;                       // Positional only
    std::vector<std::string> conflicts;          // ids; declared on either side is enough
    Validator validator;
    std::optional<std::string> env;  // read when the option is not on the command line

    bool takes_value() const { return kind == ArgKind::Value || kind == ArgKind::AttachedValue || kind == ArgKind::Positional; }
};

struct CommandDef {
    std::string name;
    std::string about;
    std::string version;     // empty: no -V/--version
    std::string after_help;  // shown after the options in short and long help
    bool hidden = false;
    std::vector<Arg> args;
    std::vector<CommandDef> subcommands;

    const CommandDef* find_subcommand(std::string_view name) const;
    const Arg* find_arg(std::string_view id) const;
};

struct ArgMatch {
    std::size_t occurrences = 0;
    std::vector<std::string> values;
};

struct Matches {
    std::map<std::string, ArgMatch> args;
    std::string subcommand_name;  // empty: none
    std::shared_ptr<Matches> subcommand;

    bool present(std::string_view id) const;
    std::size_t count(std::string_view id) const;
    std::optional<std::string> value(std::string_view id) const;
    std::vector<std::string> values(std::string_view id) const;
    // Takes the values of `id` out of the result (what a record reads is not left behind).
    std::optional<ArgMatch> take(std::string_view id);
};

enum class ErrorKind {
    DisplayHelp,
    DisplayHelpOnMissingArgumentOrSubcommand,
    DisplayVersion,
    UnknownArgument,
    InvalidSubcommand,
    InvalidValue,
    ValueValidation,
    MissingValue,
    MissingRequiredArgument,
    MissingSubcommand,
    ArgumentConflict,
    ArgumentRepeated,
    UnexpectedValue,
    InvalidUtf8,
};

struct ParseError {
    ErrorKind kind;
    std::string text;  // help and version texts end with a line break; error texts do not

    bool is_help_or_version() const {
        return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand ||
               kind == ErrorKind::DisplayVersion;
    }
};

// Parses argv (program path first) against `root`. The program name shown in texts is the last
// path component of argv[0].
std::expected<Matches, ParseError> parse(const CommandDef& root, std::span<const std::string> argv);

// Help of the command reached by `path` (subcommand names below the root).
std::string render_help(const CommandDef& root, std::span<const std::string> path, std::string_view bin,
                        bool long_help);
std::string render_usage(const CommandDef& root, std::span<const std::string> path, std::string_view bin);

// An error of the given kind with the usage of `root`, rendered like the parser's own errors.
ParseError make_error(ErrorKind kind, std::string_view message, const CommandDef& root, std::string_view bin);

// Jaro similarity of two texts, over bytes; 1.0 for two empty texts.
double jaro(std::string_view a, std::string_view b);

// How an option is named in messages: "--tb <TB>", "--strict[=<MODE>]", "-E <EXPR>", "--quiet".
std::string usage_form(const Arg& arg);

}  // namespace vornale::config::cli::parser
