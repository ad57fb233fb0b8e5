// The debug rendering of a parsed command, shown only in the internal dispatch error.
#include <fmt/format.h>

#include "config/cli/command.hpp"

namespace vornale::config::cli {

namespace {

// Wraps text in double quotes and puts a backslash before each quote or backslash, so a"b becomes
// "a\"b". A newline turns into the two characters \n, which keeps the rendering on one line; other
// control characters pass through as they are.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // The continue skips the append below, which would otherwise add the raw newline after its
        // escape.
        if (c == '\n') { out += "\\n"; continue; }
        out += c;
    }
    return out + "\"";
}

std::string show(const std::string& s) { return quoted(s); }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(std::uint64_t n) { return std::to_string(n); }
// std::to_string promotes the value to int, so 3 prints as the digit "3" and not as the character
// with code 3.
std::string show(std::uint8_t n) { return std::to_string(n); }
std::string show(const NodeId& id) { return id.debug(); }
std::string show(const WorkerCount& w) { return w.debug(); }
// The constraint limits this overload to enumerations, so the other types keep to their own
// overloads.
template <class E>
    requires std::is_enum_v<E>
std::string show(E e) {
    return std::string(debug_name(e));
}
// The content goes back through show, so an optional string holding x gives Some("x") with the
// quotes, and an empty one gives None.
template <class T>
std::string show(const std::optional<T>& v) {
    return v ? "Some(" + show(*v) + ")" : "None";
}
template <class T>
std::string show(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + show(items[i]);
    return out + "]";
}

// Builds text of the form `Name { a: true, b: None }` piece by piece. `first_` picks the
// separator: a space before the first field, a comma and a space before later ones. Fields appear
// in the order of the calls.
class Fields {
public:
    explicit Fields(std::string_view name) : out_(name) { out_ += " {"; }
    template <class T>
    Fields& add(std::string_view name, const T& value) {
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += fmt::format("{}: {}", name, show(value));
        return *this;
    }
    // Inserts text that is already rendered. Passing a nested structure to add instead would pick
    // the string overload of show and wrap the whole structure in quotes.
    Fields& raw(std::string_view name, const std::string& value) {
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += fmt::format("{}: {}", name, value);
        return *this;
    }
    // Without fields the brace closes directly, giving `Name {}`.
    std::string done() { return out_ + (first_ ? "}" : " }"); }

private:
    std::string out_;
    bool first_ = true;
};

// The chain runs on a temporary: the references returned by add stay valid up to the end of the
// full expression, and done hands back a string of its own.
std::string render(const FilteringArgs& f) {
    return Fields("FilteringArgs").add("expression", f.expression).add("affected", f.affected).done();
}
std::string render(const FailedFilterArgs& f) {
    return Fields("FailedFilterArgs").add("failed", f.failed).add("lf", f.lf).add("ff", f.ff).done();
}
std::string render(const VerbosityArgs& v) {
    return Fields("VerbosityArgs").add("verbose_count", v.verbose_count).add("verbose", v.verbose).done();
}

std::string render(const RunArgs& r) {
    return Fields("RunArgs")
        .add("paths", r.paths).add("node_ids", r.node_ids)
        .raw("filter", render(r.filter)).raw("failed_filter", render(r.failed_filter)).raw("verbosity", render(r.verbosity))
        .add("exitfirst", r.exitfirst).add("maxfail", r.maxfail).add("serial", r.serial)
        .add("doctest_modules", r.doctest_modules).add("workers", r.workers).add("schedule", r.schedule)
        .add("timeout", r.timeout).add("retries", r.retries).add("strict", r.strict).add("quiet", r.quiet)
        .add("tb", r.tb).add("show_locals", r.show_locals).add("show_internals", r.show_internals)
        .add("tips", r.tips).add("warnings", r.warnings).add("color", r.color).add("durations", r.durations)
        .add("collection_profile", r.collection_profile).add("keep_tmp", r.keep_tmp).add("json", r.json)
        .add("junit_xml", r.junit_xml).add("cov", r.cov).add("cov_report", r.cov_report)
        .done();
}

std::string render(const DebugArgs& d) {
    return Fields("DebugArgs")
        .add("paths", d.paths).add("node_ids", d.node_ids).add("always", d.always)
        .raw("filter", render(d.filter)).raw("failed_filter", render(d.failed_filter)).raw("verbosity", render(d.verbosity))
        .add("quiet", d.quiet).add("tb", d.tb).add("show_locals", d.show_locals).add("keep_tmp", d.keep_tmp)
        .add("color", d.color)
        .done();
}

// Raises the first letter by ASCII arithmetic, so the name must start with a lowercase letter: for
// "tests", 't' is 116, and 116 - 97 + 65 = 84 is 'T'.
std::string resource_name(const std::string& r) {
    // An empty name has no first character to change.
    if (r.empty()) return r;
    std::string out = r;
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// The resource goes through raw, so it reads like an enumerator, `resource: Tests`, and not like a
// quoted string.
std::string render(const QueryArgs& q) {
    return Fields("QueryArgs")
        .raw("resource", resource_name(q.resource)).add("expression", q.expression).add("fzf", q.fzf)
        .add("detail", q.detail).add("jsonl", q.jsonl).add("count", q.count).add("tree", q.tree)
        .add("color", q.color).add("paths", q.paths)
        .done();
}

std::string render(const InspectArgs& i) {
    return Fields("InspectArgs")
        .add("name", i.name).raw("filter", render(i.filter)).raw("failed_filter", render(i.failed_filter))
        .done();
}

}  // namespace

std::string debug_render(const Command& command) {
    // std::visit needs a matching call for each alternative of the variant, so a new command type
    // does not compile here until it has an overload.
    struct Visitor {
        std::string operator()(const RunArgs& a) const { return "Run(" + render(a) + ")"; }
        std::string operator()(const DebugArgs& a) const { return "Debug(" + render(a) + ")"; }
        std::string operator()(const QueryArgs& a) const { return "Query(" + render(a) + ")"; }
        std::string operator()(const InspectArgs& a) const { return "Inspect(" + render(a) + ")"; }
        std::string operator()(const EnvArgs&) const { return "Env"; }
        std::string operator()(const CompletionsArgs& a) const {
            // This name has a second capital inside, which resource_name would not produce: it
            // would give "Powershell".
            std::string shell = a.shell == "powershell" ? "PowerShell" : resource_name(a.shell);
            return "Completions { shell: " + shell + " }";
        }
        std::string operator()(const FixturesArgs& a) const {
            return "Fixtures(" + Fields("FixturesArgs").add("paths", a.paths).done() + ")";
        }
    };
    return std::visit(Visitor{}, command);
}

}  // namespace vornale::config::cli
