// Checking a compiled expression against a resource's predicates, and evaluating it per entry.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "query/ast.hpp"
#include "query/resource.hpp"

namespace vornale::query {

// The predicate names a resource accepts, in table order.
std::span<const std::string_view> valid_predicates(ResourceKind resource) noexcept;

// InvalidPredicate for the first predicate (left operand first) the resource does not accept.
std::expected<void, DslError> validate_predicates(const Expr& expr, ResourceKind resource);

// Short-circuiting; a predicate whose field the entry lacks is false. Allocates nothing beyond
// what the regular-expression engine does inside a match. Safe from several threads at once.
bool eval(const Expr& expr, const QueryEntry& entry);

// The same over any field lookup: `lookup(name)` gives the field's text (a `const std::string*` or
// a `std::optional<std::string_view>`), or null / nullopt when the field is absent.
template <class Lookup>
bool eval_with(const Expr& expr, const Lookup& lookup);

// One predicate against a field's text (the value is present).
bool matches_value(const Matcher& matcher, std::string_view value);

// Evaluation over entries known only in part, for deciding before import whether a file can hold
// a match. A field is absent, complete, or open: its text may still grow at the end (parameter
// ids after a test name) and gain further comma-separated values (marks added at import).
enum class Tri { False, True, Unknown };

struct PartialField {
    bool present = false;
    bool open = false;
    std::string_view value;
    // Nothing is known of the text: every predicate on it is undecided.
    bool unknown = false;
};

Tri matches_partial(const Matcher& matcher, const PartialField& field);

// Kleene logic over matches_partial; `lookup(name)` gives a PartialField.
template <class Lookup>
Tri eval_partial(const Expr& expr, const Lookup& lookup);

}  // namespace vornale::query

#include "query/eval_impl.hpp"
