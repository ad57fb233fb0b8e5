/*
 * Generates completion scripts from the command grammar, with one builder per shell, chosen by
 * generate. The builders walk the same definitions through shared helpers that split options from
 * positionals and list the candidates, then paste the results into script text quoted for their
 * shell. The bash, zsh and fish scripts also offer the options of `run` before any subcommand.
 * Text that passes through fmt::format doubles its literal braces, while text appended directly
 * keeps single ones.
 */
#include "config/cli/completions.hpp"

#include "core/text/shell_quote.hpp"

#include <fmt/format.h>

namespace vornale::config::cli::completions {

namespace {

using parser::Arg;
using parser::ArgKind;
using parser::CommandDef;

// One option or subcommand as the shells offer it.
struct Candidate {
    std::string text;
    std::string help;
    bool is_option = true;
};

// The pointers lead into cmd.args, so the definition must outlive the list. Flags, counts and both
// kinds of valued option are included; callers pick by kind.
std::vector<const Arg*> options_of(const CommandDef& cmd) {
    std::vector<const Arg*> out;
    for (const auto& a : cmd.args)
        if (a.kind != ArgKind::Positional) out.push_back(&a);
    return out;
}

std::vector<const Arg*> positionals_of(const CommandDef& cmd) {
    std::vector<const Arg*> out;
    for (const auto& a : cmd.args)
        if (a.kind == ArgKind::Positional) out.push_back(&a);
    return out;
}

// The shells split this string at its spaces again, so a listed value must not contain one.
std::string value_names(const Arg& a) {
    std::string out;
    for (const auto& v : a.possible_values) out += (out.empty() ? "" : " ") + v.name;
    return out;
}

// File completion hangs on the exact placeholder: renaming PATH or PATHS in a definition turns it
// off for that option. Listed values take precedence.
bool takes_path(const Arg& a) {
    return a.possible_values.empty() && (a.value_name == "PATH" || a.value_name == "PATHS");
}

// The help and version spellings are added by hand after those from cmd.args; version appears only
// for a command with a version text, and `help` only for one with subcommands. Hidden subcommands
// are not offered, though the bash and zsh scripts still recognise them when typed.
std::vector<Candidate> candidates(const CommandDef& cmd) {
    std::vector<Candidate> out;
    for (const Arg* a : options_of(cmd)) {
        if (a->short_name) out.push_back({fmt::format("-{}", *a->short_name), a->help});
        if (!a->long_name.empty()) out.push_back({"--" + a->long_name, a->help});
    }
    out.push_back({"-h", "Print help"});
    out.push_back({"--help", "Print help"});
    if (!cmd.version.empty()) {
        out.push_back({"-V", "Print version"});
        out.push_back({"--version", "Print version"});
    }
    for (const auto& sub : cmd.subcommands)
        if (!sub.hidden) out.push_back({sub.name, sub.about, false});
    if (!cmd.subcommands.empty()) out.push_back({"help", "Print this message or the help of the given subcommand(s)", false});
    return out;
}

// Every command with its name path: the root as "", subcommands by name.
std::vector<std::pair<std::string, const CommandDef*>> commands(const CommandDef& root) {
    std::vector<std::pair<std::string, const CommandDef*>> out{{"", &root}};
    for (const auto& sub : root.subcommands) out.emplace_back(sub.name, &sub);
    return out;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: with ' turned into '\'' the text it's becomes it'\''s and the loop ends. The
// pattern must not be empty, since an empty one is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}


// "-x|--long" for the case patterns of the shell scripts.
std::string spellings(const Arg& a) {
    std::string pattern;
    if (a.short_name) pattern += fmt::format("-{}", *a.short_name);
    if (!a.long_name.empty()) pattern += (pattern.empty() ? "" : "|") + ("--" + a.long_name);
    return pattern;
}

// The top command's own options: a word that is none of these and no subcommand starts an
// implicit `run`.
std::string root_option_pattern(const CommandDef& root) {
    std::string pattern = "-h|--help|-V|--version";
    for (const Arg* a : options_of(root)) pattern += "|" + spellings(*a);
    return pattern;
}

// The spellings of the options that take the next word as their value, as a case pattern; empty
// when there are none.
std::string value_option_pattern(const CommandDef& cmd) {
    // An AttachedValue option is left out: its value comes after "=", so the word behind it counts
    // as a positional.
    std::string pattern;
    for (const Arg* a : options_of(cmd))
        if (a->kind == ArgKind::Value) pattern += (pattern.empty() ? "" : "|") + spellings(*a);
    return pattern;
}

// What a subcommand's words in place of its positionals complete to: the words given after the
// subcommand other than options and their values are counted, and the next positional decides
// (listed values, file names, or nothing once every positional is given).
std::string bash_positionals(const CommandDef& cmd, const std::string& fn) {
    // Writes the tail of one subcommand's case arm, including its closing ";;". The script counts
    // finished words between the subcommand and the cursor in n, and arm k answers for positional
    // k. With one listed positional and no word finished yet, n is 0 and arm 0 offers its values;
    // one word later the catch-all offers nothing.
    const auto positionals = positionals_of(cmd);
    std::string out;
    auto answer = [&](const Arg& p) {
        if (!p.possible_values.empty())
            return fmt::format("COMPREPLY=($(compgen -W {} -- \"$cur\"))", text::shell_quote(value_names(p)));
        return fmt::format("{}_files \"$cur\"", fn);
    };
    // A single repeatable positional without listed values gets file names at any position, so the
    // script needs no counting.
    if (positionals.size() == 1 && positionals.front()->multiple && positionals.front()->possible_values.empty()) {
        out += fmt::format("            {}\n            ;;\n", answer(*positionals.front()));
        return out;
    }
    // For an option that takes the next word, written --opt=v and split into three words, --opt
    // sets skip, "=" clears it and sets it again, and v is dropped, so n stays as it was.
    const std::string values = value_option_pattern(cmd);
    // A value after "=" (readline breaks "--color=never" there) is no positional either.
    out += "            n=0 skip=\"\"\n"
           "            for ((i = at + 1; i < COMP_CWORD; i++)); do\n"
           "                word=\"${COMP_WORDS[i]}\"\n"
           "                if [[ -n \"$skip\" ]]; then\n"
           "                    skip=\"\"\n"
           "                    [[ \"$word\" == \"=\" ]] && skip=1\n"
           "                    continue\n"
           "                fi\n"
           "                case \"$word\" in\n";
    if (!values.empty()) out += fmt::format("                    {}) skip=1 ;;\n", values);
    out += "                    =) skip=1 ;;\n"
           "                    -*) ;;\n"
           "                    *) n=$((n + 1)) ;;\n"
           "                esac\n"
           "            done\n"
           "            case $n in\n";
    bool rest = false;
    for (std::size_t k = 0; k < positionals.size(); ++k) {
        // A repeatable positional answers for its own index and all later ones, so its arm is the
        // catch-all and ends the list; an arm after it could not be reached.
        if (positionals[k]->multiple) {
            out += fmt::format("                *) {} ;;\n", answer(*positionals[k]));
            rest = true;
            break;
        }
        out += fmt::format("                {}) {} ;;\n", k, answer(*positionals[k]));
    }
    if (!rest) out += "                *) ;;\n";
    out += "            esac\n"
           "            ;;\n";
    return out;
}

// File names for the word being completed, each one word whatever it holds (a space, a quote), added
// to what is offered already; the word is read as the shell will read it, without its quoting.
std::string bash_files(const std::string& fn) {
    return fmt::format(
        "{0}_files() {{\n"
        "    local word=\"$1\" name\n"
        "    case \"$word\" in\n"
        "        \\'*) word=\"${{word#\\'}}\" ;;\n"
        "        \\\"*) word=\"${{word#\\\"}}\" ;;\n"
        "        *) word=\"$(printf '%s' \"$word\" | sed 's/\\\\\\(.\\)/\\1/g')\" ;;\n"
        "    esac\n"
        "    compopt -o filenames 2>/dev/null\n"
        "    while IFS= read -r name; do\n"
        "        COMPREPLY+=(\"$2$name\")\n"
        "    done < <(compgen -f -- \"$word\")\n"
        "}}\n\n",
        fn);
}

std::string bash(const CommandDef& root, std::string_view bin) {
    std::string fn = fmt::format("_{}", bin);
    std::string names;
    // Hidden subcommands are in the pattern too, so typing one selects its own arm and not the
    // implicit run.
    for (const auto& sub : root.subcommands) names += (names.empty() ? "" : "|") + sub.name;
    // Readline breaks words at "=" (COMP_WORDBREAKS), so "--strict=en" arrives as "--strict", "="
    // and "en", and only "en" is replaced; without that break the whole "--strict=en" arrives and
    // is replaced, so the answers carry the "--strict=" in front.
    std::string out = fmt::format(
        "{0}() {{\n"
        "    local cur prev cmd word i opt eq pre at n skip\n"
        "    COMPREPLY=()\n"
        "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
        "    prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
        "    opt=\"\" eq=\"\" pre=\"\"\n"
        "    if [[ \"$cur\" == \"=\" ]]; then\n"
        "        opt=\"$prev\" eq=1 cur=\"\"\n"
        "    elif [[ \"$prev\" == \"=\" && $COMP_CWORD -ge 2 ]]; then\n"
        "        opt=\"${{COMP_WORDS[COMP_CWORD-2]}}\" eq=1\n"
        "    elif [[ \"$cur\" == --*=* ]]; then\n"
        "        opt=\"${{cur%%=*}}\" eq=1 pre=\"${{cur%%=*}}=\" cur=\"${{cur#*=}}\"\n"
        "    fi\n"
        "    cmd=\"\" at=0\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        word=\"${{COMP_WORDS[i]}}\"\n"
        "        case \"$word\" in\n"
        "            {2}) ;;\n"
        "            {1}) cmd=\"$word\" at=$i; break ;;\n"
        "            *) cmd=\"run\"; break ;;\n"
        "        esac\n"
        "    done\n"
        "    # Before any subcommand an option starts an implicit run, so its options are offered too.\n"
        "    if [[ -z \"$cmd\" && \"$cur\" == -* && -z \"$eq\" ]]; then\n"
        "        COMPREPLY=($(compgen -W {3} -- \"$cur\"))\n"
        "        return 0\n"
        "    fi\n"
        "\n"
        "    case \"$cmd\" in\n",
        fn, names, root_option_pattern(root), [&] {
            // The words offered for a leading "-" before any subcommand: the top command's
            // options, then those of `run` without -h and --help, which the first loop has already
            // added.
            std::string words;
            for (const auto& c : candidates(root))
                if (c.is_option) words += (words.empty() ? "" : " ") + c.text;
            if (const CommandDef* run = root.find_subcommand("run"))
                for (const auto& c : candidates(*run))
                    if (c.is_option && c.text != "-h" && c.text != "--help") words += " " + c.text;
            return text::shell_quote(words);
        }());
    // Each command gets one arm, the root under the empty name, which applies while cmd is still
    // unset. Inside a subcommand's arm the tests go from narrow to wide: a value after "=", the
    // value of the previous option, an option, then a positional.
    for (const auto& [name, cmd] : commands(root)) {
        std::string opts;
        for (const auto& c : candidates(*cmd)) opts += (opts.empty() ? "" : " ") + c.text;
        out += fmt::format("        \"{}\")\n", name);
        // A value written after "=": every option with listed values takes one that way.
        out += "            if [[ -n \"$eq\" ]]; then\n"
               "                case \"$opt\" in\n";
        // Only long names are matched here, for both kinds of valued option. compgen -P puts $pre
        // back in front: with --color=ne unsplit, the value never comes back as --color=never,
        // while split words leave $pre empty. An option with free text clears COMPREPLY, so
        // nothing is offered.
        for (const Arg* a : options_of(*cmd)) {
            if ((a->kind != ArgKind::Value && a->kind != ArgKind::AttachedValue) || a->long_name.empty()) continue;
            std::string action;
            if (!a->possible_values.empty())
                action = fmt::format("COMPREPLY=($(compgen -P \"$pre\" -W {} -- \"$cur\"))", text::shell_quote(value_names(*a)));
            else if (takes_path(*a))
                action = fmt::format("{}_files \"$cur\" \"$pre\"", fn);
            else
                action = "COMPREPLY=()";
            out += fmt::format("                    --{}) {}; return 0 ;;\n", a->long_name, action);
        }
        out += "                esac\n"
               "                return 0\n"
               "            fi\n";
        out += "            case \"$prev\" in\n";
        // After a space only a Value option claims the word; an AttachedValue option before the
        // cursor leaves it to the positionals.
        for (const Arg* a : options_of(*cmd)) {
            if (a->kind != ArgKind::Value) continue;
            std::string action;
            if (!a->possible_values.empty())
                action = fmt::format("COMPREPLY=($(compgen -W {} -- \"$cur\"))", text::shell_quote(value_names(*a)));
            else if (takes_path(*a))
                action = fmt::format("{}_files \"$cur\"", fn);
            else
                action = "COMPREPLY=()";
            out += fmt::format("                {}) {}; return 0 ;;\n", spellings(*a), action);
        }
        out += "            esac\n";
        // The root arm closes itself and skips the shared tail. The subcommands must be assigned
        // before the file helper runs, since the helper appends to COMPREPLY and a later
        // assignment would wipe out its names.
        if (name.empty()) {
            // The first word: a subcommand, or a path, which runs the tests there as `run` would.
            std::string subcommands;
            for (const auto& c : candidates(*cmd))
                if (!c.is_option) subcommands += (subcommands.empty() ? "" : " ") + c.text;
            out += fmt::format("            COMPREPLY=($(compgen -W {} -- \"$cur\"))\n"
                               "            {}_files \"$cur\"\n"
                               "            ;;\n",
                               text::shell_quote(subcommands), fn);
            continue;
        }
        out += fmt::format("            if [[ \"$cur\" == -* ]]; then\n"
                           "                COMPREPLY=($(compgen -W {} -- \"$cur\"))\n"
                           "                return 0\n"
                           "            fi\n",
                           text::shell_quote(opts));
        out += bash_positionals(*cmd, fn);
    }
    out += "    esac\n"
           "    return 0\n"
           "}\n\n";
    out += bash_files(fn);
    // No "-o default" nor "-o bashdefault": a value list that matches nothing must not fall back to
    // file names. Where file names are the answer, the function asks for them itself.
    out += fmt::format("complete -F {} {}\n", fn, bin);
    return out;
}

// Brackets, colons and backslashes are special inside an _arguments spec, and the single quote to
// the shell around it. The quote is handled last: its replacement holds a backslash that the loop
// would otherwise double.
std::string zsh_help(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return replace_all(out, "'", "'\\''");
}

// Each spec ends in a continuation backslash, so the caller must go on with the same shell
// command; the callers here follow with a line that starts with "&&".
std::string zsh_arg_specs(const CommandDef& cmd, std::string_view indent) {
    std::string out;
    auto line = [&](const std::string& form) { out += fmt::format("{}{} \\\n", indent, form); };
    for (const Arg* a : options_of(cmd)) {
        std::string help = zsh_help(a->help);
        std::string action;
        if (a->kind == ArgKind::Value || a->kind == ArgKind::AttachedValue) {
            // An option whose value can be neither listed nor looked up gets a blank action, so
            // zsh shows the value's name and completes nothing. Two colons make the value
            // optional, one makes it required.
            std::string what = a->possible_values.empty() ? (takes_path(*a) ? "_files" : " ") : "(" + value_names(*a) + ")";
            std::string colons = a->kind == ArgKind::AttachedValue ? "::" : ":";
            action = fmt::format("{}{}:{}", colons, a->value_name, what);
        }
        // With "=" the value may follow after the sign or in the next word; "=-" allows only the
        // former, so a word behind an optional value's option stays a positional. The short form's
        // "+" accepts the value joined on or as the next word.
        std::string suffix = a->kind == ArgKind::Value ? "=" : a->kind == ArgKind::AttachedValue ? "=-" : "";
        std::string repeat = a->kind == ArgKind::Count ? "*" : "";
        if (a->short_name && !a->long_name.empty()) {
            std::string short_suffix = a->kind == ArgKind::Value ? "+" : "";
            // The braces stand outside the quotes, so zsh expands them into two specs. A Value
            // option x/xx with value name N and free text becomes '(-x --xx)'{-x+,--xx=}'[help]:N:
            // ', and the list in parentheses stops the other spelling being offered once one is
            // used.
            line(fmt::format("'(-{0} --{1})'{{-{0}{5},--{1}{2}}}'[{3}]{4}'", *a->short_name, a->long_name, suffix, help,
                             action, short_suffix));
        } else if (a->short_name) {
            std::string short_suffix = a->kind == ArgKind::Value ? "+" : "";
            line(fmt::format("'{}-{}{}[{}]{}'", repeat, *a->short_name, short_suffix, help, action));
        } else {
            line(fmt::format("'--{}{}[{}]{}'", a->long_name, suffix, help, action));
        }
    }
    line("'(- *)'{-h,--help}'[Print help]'");
    if (!cmd.version.empty()) line("'(- *)'{-V,--version}'[Print version]'");
    int index = 1;
    for (const Arg* p : positionals_of(cmd)) {
        std::string what = p->possible_values.empty() ? "_files" : "(" + value_names(*p) + ")";
        std::string help = zsh_help(p->help);
        // Only single positionals use up a number; a repeatable one takes the remaining words
        // through "*". An empty help falls back to the value name.
        if (p->multiple) line(fmt::format("'*::{}:{}'", help.empty() ? p->value_name : help, what));
        else line(fmt::format("'{}:{}:{}'", index++, help.empty() ? p->value_name : help, what));
    }
    return out;
}

std::string zsh(const CommandDef& root, std::string_view bin) {
    std::string names;
    for (const auto& sub : root.subcommands) names += (names.empty() ? "" : "|") + sub.name;
    names += "|help";
    // The scan starts at word 2, since zsh counts from 1 and word 1 is the program. With the
    // cursor on -x, `tests -x` hands over to the implicit run because tests matches neither
    // pattern, while `query -x` breaks out and the state code below takes over. Top options are
    // passed over, so a subcommand may follow them.
    std::string out = fmt::format("#compdef {0}\n\n_{0}() {{\n"
                                  "    local curcontext=\"$curcontext\" state line\n"
                                  "    typeset -A opt_args\n"
                                  "    local ret=1 i\n\n"
                                  "    # An option or a path before any subcommand starts an implicit run; so does the\n"
                                  "    # first word when it is being written as an option.\n"
                                  "    for (( i = 2; i <= CURRENT; i++ )); do\n"
                                  "        if (( i == CURRENT )); then\n"
                                  "            [[ $PREFIX == -* ]] && {{ _{0}_implicit_run; return }}\n"
                                  "            break\n"
                                  "        fi\n"
                                  "        case ${{words[i]}} in\n"
                                  "        ({1}) ;;\n"
                                  "        ({2}) break ;;\n"
                                  "        (*) _{0}_implicit_run; return ;;\n"
                                  "        esac\n"
                                  "    done\n\n"
                                  "    _arguments -s -S -C \\\n",
                                  bin, root_option_pattern(root), names);
    for (const Arg* a : options_of(root))
        out += fmt::format("        '--{}[{}]' \\\n", a->long_name, zsh_help(a->help));
    out += "        '(- *)'{-h,--help}'[Print help]' \\\n";
    out += "        '(- *)'{-V,--version}'[Print version]' \\\n";
    out += fmt::format("        ':: :_{}_commands' \\\n", bin);
    out += "        '*::arg:->args' && ret=0\n\n";
    out += "    case $state in\n"
           "    (args)\n"
           "        case $line[1] in\n";
    for (const auto& sub : root.subcommands) {
        out += fmt::format("        ({})\n            _arguments -s -S \\\n", sub.name);
        out += zsh_arg_specs(sub, "                ");
        out += "                && ret=0\n            ;;\n";
    }
    out += fmt::format("        (*)\n            _arguments -s -S \\\n");
    // The grammar must have a subcommand named run, because its definition is dereferenced here
    // and once more below.
    out += zsh_arg_specs(*root.find_subcommand("run"), "                ");
    out += "                && ret=0\n            ;;\n";
    out += "        esac\n"
           "        ;;\n"
           "    esac\n"
           "    return ret\n"
           "}\n\n";
    // The whole line as the arguments of `run`, with the top command's own flags beside them.
    out += fmt::format("_{}_implicit_run() {{\n    _arguments -s -S \\\n", bin);
    for (const Arg* a : options_of(root))
        out += fmt::format("        '--{}[{}]' \\\n", a->long_name, zsh_help(a->help));
    out += "        '(- *)'{-V,--version}'[Print version]' \\\n";
    out += zsh_arg_specs(*root.find_subcommand("run"), "        ");
    out += "        && return 0\n    return 1\n}\n\n";
    out += fmt::format("_{}_commands() {{\n    local -a commands\n    commands=(\n", bin);
    // _describe splits an entry at its first plain colon, so colons in the help are escaped.
    for (const auto& c : candidates(root))
        if (!c.is_option) out += fmt::format("        '{}:{}'\n", c.text, replace_all(replace_all(c.help, ":", "\\:"), "'", "'\\''"));
    // A path in the first place runs the tests there, as after `run`.
    out += fmt::format("    )\n    local ret=1\n    _describe -t commands '{} commands' commands \"$@\" && ret=0\n"
                       "    _files && ret=0\n    return ret\n}}\n\n",
                       bin);
    // When zsh autoloads the file, its body runs as the first call of the completion function, so
    // it must pass the arguments on to the function just defined. When the file is sourced, it
    // only registers that function.
    out += fmt::format("if [ \"$funcstack[1]\" = \"_{0}\" ]; then\n    _{0} \"$@\"\nelse\n    compdef _{0} {0}\nfi\n", bin);
    return out;
}

// Backslashes go first; the other way round, the backslash added before a quote would be doubled
// and the quote would end the string. a'b becomes 'a\'b'.
std::string fish_quote(std::string_view text) {
    return "'" + replace_all(replace_all(std::string(text), "\\", "\\\\"), "'", "\\'") + "'";
}

std::string fish(const CommandDef& root, std::string_view bin) {
    std::string out;
    std::string names;
    for (const auto& sub : root.subcommands) names += (names.empty() ? "" : " ") + sub.name;
    auto option_lines = [&](const CommandDef& cmd, const std::string& condition) {
        for (const Arg* a : options_of(cmd)) {
            std::string line = fmt::format("complete -c {} -n {}", bin, fish_quote(condition));
            if (a->short_name) line += fmt::format(" -s {}", *a->short_name);
            if (!a->long_name.empty()) line += " -l " + a->long_name;
            if (!a->help.empty()) line += " -d " + fish_quote(a->help);
            // -r makes fish take the next word as the value, with -f to keep file names out or -F
            // to ask for them. An AttachedValue option gets no -r, as it may stand alone.
            if (a->kind == ArgKind::Value) {
                line += " -r";
                if (!a->possible_values.empty()) line += " -f -a " + fish_quote(value_names(*a));
                else if (takes_path(*a)) line += " -F";
                else line += " -f";
            } else if (a->kind == ArgKind::AttachedValue && !a->possible_values.empty()) {
                line += " -f -a " + fish_quote(value_names(*a));
            }
            out += line + "\n";
        }
        out += fmt::format("complete -c {} -n {} -s h -l help -d 'Print help'\n", bin, fish_quote(condition));
    };
    // A subcommand's words in place of its positionals: the words given after it other than options
    // and their values are counted, and the next positional decides (listed values, file names, or
    // nothing once every positional is given).
    auto positional_lines = [&](const CommandDef& cmd) {
        const auto positionals = positionals_of(cmd);
        // Nothing is written when the first positional is repeatable and unlisted, so fish's own
        // file completion answers.
        if (!positionals.empty() && positionals.front()->multiple && positionals.front()->possible_values.empty()) return;
        std::string count = fmt::format("(__{}_positionals {}", bin, cmd.name);
        for (const Arg* a : options_of(cmd)) {
            if (a->kind != ArgKind::Value) continue;
            if (a->short_name) count += fmt::format(" -{}", *a->short_name);
            if (!a->long_name.empty()) count += " --" + a->long_name;
        }
        count += ")";
        auto when = [&](std::string_view test) {
            return fish_quote(fmt::format("__fish_seen_subcommand_from {}; and test {} {}", cmd.name, count, test));
        };
        // Each positional is tied to the number of words before it. One listed positional gives
        // "-eq 0" with its values; k is then 1 after the loop, and "-ge 1" turns file names off. A
        // repeatable one uses "-ge" and returns early, because no position is left over. Without
        // positionals, "-ge 0" turns file names off from the start.
        std::size_t k = 0;
        for (; k < positionals.size(); ++k) {
            const Arg& p = *positionals[k];
            const std::string test = p.multiple ? fmt::format("-ge {}", k) : fmt::format("-eq {}", k);
            if (!p.possible_values.empty())
                out += fmt::format("complete -c {} -n {} -f -a {}\n", bin, when(test), fish_quote(value_names(p)));
            else
                out += fmt::format("complete -c {} -n {} -F\n", bin, when(test));
            if (p.multiple) return;
        }
        out += fmt::format("complete -c {} -n {} -f\n", bin, when(fmt::format("-ge {}", k)));
    };
    // For `query --opt v a`, where --opt takes a value, query sets seen, --opt sets skip, v clears
    // it and a raises n to 1. The option names must arrive as arguments, since the function has no
    // table of its own.
    out += fmt::format(
        "function __{0}_positionals --description 'Words after the subcommand $argv[1] other than options and the values of options $argv[2..]'\n"
        "    set -l seen 0\n"
        "    set -l skip 0\n"
        "    set -l n 0\n"
        "    for word in (commandline -opc)[2..-1]\n"
        "        if test $seen = 0\n"
        "            test \"$word\" = $argv[1]; and set seen 1\n"
        "        else if test $skip = 1\n"
        "            set skip 0\n"
        "        else if contains -- $word $argv[2..-1]\n"
        "            set skip 1\n"
        "        else if not string match -q -- '-*' $word\n"
        "            set n (math $n + 1)\n"
        "        end\n"
        "    end\n"
        "    echo $n\n"
        "end\n",
        bin);
    const std::string top = "__fish_use_subcommand";
    option_lines(root, top);
    out += fmt::format("complete -c {} -n {} -s V -l version -d 'Print version'\n", bin, fish_quote(top));
    for (const auto& c : candidates(root))
        // Without -f: a path in the first place runs the tests there, so file names are offered too.
        if (!c.is_option) out += fmt::format("complete -c {} -n {} -a {} -d {}\n", bin, fish_quote(top), c.text, fish_quote(c.help));
    // `run` is absent from this list, so its options are offered both before any subcommand and
    // after `run` itself. With run, debug and query the condition is "not
    // __fish_seen_subcommand_from debug query help".
    std::string others;
    for (const auto& sub : root.subcommands)
        if (sub.name != "run") others += " " + sub.name;
    for (const auto& sub : root.subcommands) {
        // Before any other subcommand, options start an implicit run.
        if (sub.name == "run") option_lines(sub, "not __fish_seen_subcommand_from" + others + " help");
        else option_lines(sub, "__fish_seen_subcommand_from " + sub.name);
        if (sub.name != "run") positional_lines(sub);
    }
    return out;
}

std::string elvish_quote(std::string_view text) { return "'" + replace_all(std::string(text), "'", "''") + "'"; }

// (command key, option spelling, accepted values) for every option with enumerated values.
struct ValueOption {
    std::string command_key;
    std::string spelling;
    std::vector<std::string> values;
};

std::vector<ValueOption> value_options(const CommandDef& root, std::string_view bin) {
    std::vector<ValueOption> out;
    for (const auto& [name, cmd] : commands(root)) {
        // The key must match what the elvish and PowerShell scripts build at run time: program,
        // subcommand and previous word joined with ";", as in prog;query;--opt. At the top level
        // the subcommand part is missing.
        std::string key = name.empty() ? std::string(bin) : fmt::format("{};{}", bin, name);
        for (const Arg* a : options_of(*cmd)) {
            if (a->kind != ArgKind::Value || a->possible_values.empty()) continue;
            std::vector<std::string> values;
            for (const auto& v : a->possible_values) values.push_back(v.name);
            if (a->short_name) out.push_back({key, fmt::format("-{}", *a->short_name), values});
            if (!a->long_name.empty()) out.push_back({key, "--" + a->long_name, values});
        }
    }
    return out;
}

std::string elvish(const CommandDef& root, std::string_view bin) {
    std::string out = fmt::format("set edit:completion:arg-completer[{}] = {{|@words|\n", bin);
    out += "    fn cand {|text desc|\n"
           "        edit:complex-candidate $text &display=$text' '$desc\n"
           "    }\n"
           "    var completions = [\n";
    // Each map entry is a function, so candidates are produced only when the script's last line
    // calls the chosen one.
    for (const auto& [name, cmd] : commands(root)) {
        std::string key = name.empty() ? std::string(bin) : fmt::format("{};{}", bin, name);
        out += fmt::format("        &{}= {{\n", elvish_quote(key));
        for (const auto& c : candidates(*cmd)) out += fmt::format("            cand {} {}\n", elvish_quote(c.text), elvish_quote(c.help));
        for (const Arg* p : positionals_of(*cmd))
            for (const auto& v : p->possible_values) out += fmt::format("            cand {} {}\n", elvish_quote(v.name), elvish_quote(v.help));
        out += "        }\n";
    }
    out += "    ]\n";
    out += "    var values = [\n";
    for (const auto& v : value_options(root, bin)) {
        std::string list;
        for (const auto& value : v.values) list += (list.empty() ? "" : " ") + elvish_quote(value);
        out += fmt::format("        &{}= [{}]\n", elvish_quote(v.command_key + ";" + v.spelling), list);
    }
    out += "    ]\n";
    out += fmt::format("    var command = {}\n", elvish_quote(bin));
    // The word list includes the program and the word being completed, so more than two means a
    // finished first argument. If that is no known subcommand, such as a path, the top command's
    // key stays. A hit in the values map returns before the general candidates are shown.
    out += "    if (> (count $words) 2) {\n";
    out += fmt::format("        if (has-key $completions {}$words[1]) {{\n", elvish_quote(std::string(bin) + ";"));
    out += fmt::format("            set command = {}$words[1]\n", elvish_quote(std::string(bin) + ";"));
    out += "        }\n"
           "        var key = $command';'$words[-2]\n"
           "        if (has-key $values $key) {\n"
           "            for value $values[$key] {\n"
           "                edit:complex-candidate $value\n"
           "            }\n"
           "            return\n"
           "        }\n"
           "    }\n";
    out += "    $completions[$command]\n}\n";
    return out;
}

std::string ps_quote(std::string_view text) { return "'" + replace_all(std::string(text), "'", "''") + "'"; }

std::string powershell(const CommandDef& root, std::string_view bin) {
    std::string out = "using namespace System.Management.Automation\n"
                      "using namespace System.Management.Automation.Language\n\n";
    out += fmt::format("Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n", ps_quote(bin));
    out += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
    out += fmt::format("    $command = {}\n", ps_quote(bin));
    // The first argument picks the subcommand only if it is a plain word, is no option and differs
    // from the word being typed. For prog query with the cursor after a space, $command becomes
    // prog;query.
    out += "    $elements = $commandAst.CommandElements\n"
           "    if ($elements.Count -gt 1) {\n"
           "        $first = $elements[1]\n"
           "        if ($first -is [StringConstantExpressionAst] -and -not $first.Value.StartsWith('-') -and\n"
           "            $first.Value -ne $wordToComplete) {\n";
    out += fmt::format("            $command = {} + ';' + $first.Value\n", ps_quote(bin));
    out += "        }\n    }\n\n";
    // With nothing typed yet the last element is the previous word; otherwise the last element is
    // the word being typed and the one before it counts.
    out += "    $previous = if ($wordToComplete) { $elements[$elements.Count - 2] } else { $elements[$elements.Count - 1] }\n";
    // The @() keeps the result an array, so Count works for no match or one match. Listed values
    // of the previous option are returned without going on to the general list.
    out += "    $values = @(switch ($command + ';' + $previous.ToString()) {\n";
    for (const auto& v : value_options(root, bin)) {
        std::string list;
        for (const auto& value : v.values) list += (list.empty() ? "" : ", ") + ps_quote(value);
        out += fmt::format("        {} {{ {}; break }}\n", ps_quote(v.command_key + ";" + v.spelling), list);
    }
    out += "    })\n"
           "    if ($values.Count -gt 0) {\n"
           "        return $values.Where{ $_ -like \"$wordToComplete*\" } |\n"
           "            ForEach-Object { [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_) }\n"
           "    }\n\n";
    out += "    $completions = @(switch ($command) {\n";
    for (const auto& [name, cmd] : commands(root)) {
        std::string key = name.empty() ? std::string(bin) : fmt::format("{};{}", bin, name);
        out += fmt::format("        {} {{\n", ps_quote(key));
        // The text stands in for an empty help, since CompletionResult refuses an empty tool tip.
        auto result = [&](const std::string& text, const std::string& help, bool option) {
            out += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::{1}, {2})\n",
                               ps_quote(text), option ? "ParameterName" : "ParameterValue",
                               ps_quote(help.empty() ? text : help));
        };
        for (const auto& c : candidates(*cmd)) result(c.text, c.help, c.is_option);
        for (const Arg* p : positionals_of(*cmd))
            for (const auto& v : p->possible_values) result(v.name, v.help, false);
        out += "            break\n        }\n";
    }
    out += "    })\n\n"
           "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n"
           "        Sort-Object -Property ListItemText\n"
           "}\n";
    return out;
}

}  // namespace

// The name must match exactly; an unknown shell gives an empty string. bin goes unquoted into
// function names such as _bin, so it must be fit for one.
std::string generate(std::string_view shell, const CommandDef& root, std::string_view bin) {
    if (shell == "bash") return bash(root, bin);
    if (shell == "zsh") return zsh(root, bin);
    if (shell == "fish") return fish(root, bin);
    if (shell == "elvish") return elvish(root, bin);
    if (shell == "powershell") return powershell(root, bin);
    return {};
}

}  // namespace vornale::config::cli::completions
