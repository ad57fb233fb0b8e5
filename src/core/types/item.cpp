/*
 * Holds a test's marks as bits plus a list of other names, and moves test items and their small
 * records between C++ values, JSON and Python. The JSON readers check the shape of a value before
 * they take anything from it, and give the first problem back as an error text. They build on each
 * other: a list of items reads each item, which reads its marks, pairs and arrangement entries.
 * The writers leave out the node id, so an item read back has an empty one until the caller sets
 * it.
 */
#include "core/types/item.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/pass_error.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"

namespace vornale {

using J = nlohmann::ordered_json;

namespace {

// The order here is the order in which built-in marks come out of iter, and so of to_vec, join and
// the JSON form. Moving a row changes that output, while the bits stay the same.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> kBuiltins{{
    {"skip", MarkerSet::kSkip},
    {"xfail", MarkerSet::kXfail},
    {"timeout", MarkerSet::kTimeout},
    {"inprocess", MarkerSet::kInprocess},
}};

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// True only for an array of exactly `n` strings: with n = 2, ["a","b"] passes, ["a"] and ["a",1]
// do not. Callers index the elements and take them as strings without further checks, so this test
// must come first.
bool is_string_array(const J& v, size_t n) {
    if (!v.is_array() || v.size() != n) return false;
    return std::all_of(v.begin(), v.end(), [](const J& e) { return e.is_string(); });
}

// `what` is the field's name as it should read in the error, with its backquotes. One bad entry
// refuses the whole list; an empty array gives an empty vector.
std::expected<std::vector<DepPair>, std::string> pairs_from_json(const J& v, std::string_view what) {
    if (!v.is_array()) return fail(std::string(what) + " must be an array");
    std::vector<DepPair> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        if (!is_string_array(e, 2)) return fail(std::string(what) + " entries must be two-string arrays");
        out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return out;
}

}  // namespace

// Adding a name twice changes nothing. A built-in sets its bit and never enters `custom_`; another
// name is appended only when new, so it keeps its first place. Adding "slow", "skip", "slow"
// leaves bits_ at 1 and custom_ with one "slow", and iter then gives "skip", "slow".
void MarkerSet::add(std::string_view name) {
    for (auto [builtin, bit] : kBuiltins) {
        if (name == builtin) {
            bits_ |= bit;
            return;
        }
    }
    if (!contains(name)) custom_.emplace_back(name);
}

// A built-in name is answered from the bits alone, which is enough because add never puts one in
// `custom_`.
bool MarkerSet::contains(std::string_view name) const {
    for (auto [builtin, bit] : kBuiltins)
        if (name == builtin) return has(bit);
    return std::any_of(custom_.begin(), custom_.end(), [&](const SharedStr& s) { return s.view() == name; });
}

MarkerSet MarkerSet::from(const std::vector<std::string>& names) { return from_range(names.begin(), names.end()); }

// The views point at the literals in kBuiltins and at the texts held by `custom_`, so they must
// not be used after those texts are gone. Use to_vec for names that outlive the set.
std::vector<std::string_view> MarkerSet::iter() const {
    std::vector<std::string_view> out;
    out.reserve(4 + custom_.size());
    for (auto [builtin, bit] : kBuiltins)
        if (has(bit)) out.push_back(builtin);
    for (const auto& name : custom_) out.push_back(name.view());
    return out;
}

std::vector<std::string> MarkerSet::to_vec() const {
    auto names = iter();
    return {names.begin(), names.end()};
}

// The separator goes between names only: skip and slow joined by ", " give "skip, slow", one name
// stands alone, and an empty set gives "".
std::string MarkerSet::join(std::string_view separator) const {
    std::string out;
    bool first = true;
    for (auto name : iter()) {
        if (!first) out.append(separator);
        out.append(name);
        first = false;
    }
    return out;
}

void to_json(J& out, const MarkerSet& markers) {
    out = J::array();
    for (auto name : markers.iter()) out.push_back(std::string(name));
}

void to_json(J& out, const ArrangedEntry& entry) {
    out = J::object();
    out["kind"] = entry.kind == ArrangedEntry::Kind::Type ? "Type" : "Name";
    out["value"] = entry.value;
}

// The keys keep the order in which they are set here, since ordered_json preserves insertion
// order. item_from_json reads the same keys, so a renamed key must change in both.
void to_json(J& out, const TestItem& item) {
    out = J::object();
    out["fn_name"] = std::string(item.fn_name.view());
    out["lineno"] = item.lineno;
    to_json(out["markers"], item.markers);
    // The key is written even without a parameter id, as null, which the reader takes as absent.
    // An empty id stays distinct, as "".
    out["param_id"] = item.param_id ? J(*item.param_id) : J(nullptr);
    // Each list starts as an explicit array so that an empty one is written as []. A default J is
    // null, which the reader refuses for these fields.
    J params = J::array();
    for (const auto& p : item.param_values) params.push_back(J::array({p.name, p.value}));
    out["param_values"] = std::move(params);
    out["is_async"] = item.is_async;
    J fixtures = J::array();
    for (const auto& [a, b] : item.fixture_deps) fixtures.push_back(J::array({a, b}));
    out["fixture_deps"] = std::move(fixtures);
    J fixrefs = J::array();
    for (const auto& [a, b] : item.fixref_deps) fixrefs.push_back(J::array({a, b}));
    out["fixref_deps"] = std::move(fixrefs);
    J arranged = J::array();
    for (const auto& e : item.arranged) {
        J entry;
        to_json(entry, e);
        arranged.push_back(std::move(entry));
    }
    out["arranged"] = std::move(arranged);
}

// Both fields are required and keys other than these two are ignored. The variant names are
// matched with exact case, so "type" is an error.
std::expected<ArrangedEntry, std::string> arranged_from_json(const J& value) {
    if (!value.is_object()) return fail("arrangement entry must be an object");
    auto kind = value.find("kind");
    auto val = value.find("value");
    if (kind == value.end()) return fail("missing field `kind`");
    if (val == value.end()) return fail("missing field `value`");
    if (!kind->is_string()) return fail("`kind` must be a string");
    if (!val->is_string()) return fail("`value` must be a string");
    ArrangedEntry entry;
    const auto& k = kind->get_ref<const std::string&>();
    if (k == "Type")
        entry.kind = ArrangedEntry::Kind::Type;
    else if (k == "Name")
        entry.kind = ArrangedEntry::Kind::Name;
    else
        return fail("unknown variant `" + k + "`, expected `Type` or `Name`");
    entry.value = val->get<std::string>();
    return entry;
}

// The first four fields are required; the rest may be missing and then keep TestItem's defaults. A
// field that is present must have the right type: null is accepted for `param_id` but refused for
// `is_async` and the lists.
std::expected<TestItem, std::string> item_from_json(const J& value) {
    if (!value.is_object()) return fail("test item must be an object");
    // This must run before the lookups below: operator[] on a const JSON object has undefined
    // behaviour when the key is missing.
    for (const char* required : {"fn_name", "lineno", "markers", "param_values"})
        if (!value.contains(required)) return fail(std::string("missing field `") + required + "`");
    TestItem item;
    const auto& fn = value["fn_name"];
    if (!fn.is_string()) return fail("`fn_name` must be a string");
    item.fn_name = SharedStr(fn.get<std::string>());
    const auto& line = value["lineno"];
    // Parsed text gives an unsigned number for 7, but a value built from a signed C++ integer is
    // stored as signed, so that is accepted too when not negative. -1 and 7.0 are refused.
    if (!line.is_number_unsigned() && !(line.is_number_integer() && line.get<long long>() >= 0))
        return fail("`lineno` must be a non-negative integer");
    item.lineno = line.get<std::uint64_t>();
    const auto& markers = value["markers"];
    if (!markers.is_array()) return fail("`markers` must be an array");
    std::vector<std::string> names;
    for (const auto& m : markers) {
        if (!m.is_string()) return fail("`markers` entries must be strings");
        names.push_back(m.get<std::string>());
    }
    // Going through MarkerSet drops repeated names: ["skip","skip"] becomes one bit.
    item.markers = MarkerSet::from(names);
    if (auto it = value.find("param_id"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return fail("`param_id` must be a string or null");
        item.param_id = it->get<std::string>();
    }
    auto params = pairs_from_json(value["param_values"], "`param_values`");
    if (!params) return pass_error(params);
    for (auto& [n, v] : *params) item.param_values.push_back({std::move(n), std::move(v)});
    if (auto it = value.find("is_async"); it != value.end()) {
        if (!it->is_boolean()) return fail("`is_async` must be a boolean");
        item.is_async = it->get<bool>();
    }
    if (auto it = value.find("fixture_deps"); it != value.end()) {
        auto deps = pairs_from_json(*it, "`fixture_deps`");
        if (!deps) return pass_error(deps);
        item.fixture_deps = std::move(*deps);
    }
    if (auto it = value.find("fixref_deps"); it != value.end()) {
        auto deps = pairs_from_json(*it, "`fixref_deps`");
        if (!deps) return pass_error(deps);
        item.fixref_deps = std::move(*deps);
    }
    if (auto it = value.find("arranged"); it != value.end()) {
        if (!it->is_array()) return fail("`arranged` must be an array");
        for (const auto& e : *it) {
            auto entry = arranged_from_json(e);
            if (!entry) return pass_error(entry);
            item.arranged.push_back(std::move(*entry));
        }
    }
    return item;
}

// The pointers are dereferenced unchecked, so none may be null. The array keeps the order of
// `items`, which lets a caller match entries to node ids kept elsewhere.
J items_to_json(const std::vector<TestItemPtr>& items) {
    J out = J::array();
    for (const auto& item : items) {
        J entry;
        to_json(entry, *item);
        out.push_back(std::move(entry));
    }
    return out;
}

// All or nothing: the first bad entry fails the whole list, and the items read before it are
// dropped.
std::expected<std::vector<TestItem>, std::string> items_from_json(const J& value) {
    if (!value.is_array()) return fail("test items must be an array");
    std::vector<TestItem> out;
    out.reserve(value.size());
    for (const auto& e : value) {
        auto item = item_from_json(e);
        if (!item) return pass_error(item);
        out.push_back(std::move(*item));
    }
    return out;
}

// Package declarations are not part of this text. By default dump throws on a string that is not
// valid UTF-8, so `module` and `anchor` must be UTF-8.
std::string fixture_modules_json(const std::vector<FixtureModule>& modules) {
    J out = J::array();
    for (const auto& m : modules) {
        J entry = J::object();
        entry["module"] = m.module;
        entry["anchor"] = m.anchor;
        out.push_back(std::move(entry));
    }
    return out.dump();
}

// Each local is a [name, value] pair: [["x","1"]] gives one LocalVar with name "x" and value "1".
// Order and repeated names are kept.
std::expected<std::vector<LocalVar>, std::string> locals_from_json(const J& value) {
    if (!value.is_array()) return fail("locals must be an array");
    std::vector<LocalVar> out;
    for (const auto& e : value) {
        if (!is_string_array(e, 2)) return fail("a local must be an array of two strings");
        out.push_back({e[0].get<std::string>(), e[1].get<std::string>()});
    }
    return out;
}

// The three strings are field, left and right in that order: ["n","1","2"] means field "n" has "1"
// on the left and "2" on the right.
std::expected<std::vector<FieldDiff>, std::string> field_diffs_from_json(const J& value) {
    if (!value.is_array()) return fail("field diffs must be an array");
    std::vector<FieldDiff> out;
    for (const auto& e : value) {
        if (!is_string_array(e, 3)) return fail("a field diff must be an array of three strings");
        out.push_back({e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()});
    }
    return out;
}

namespace {

// Reads a sequence of n-tuples of str by the bridge's conversion rules, calling `take` with the
// n strings of each element.
template <size_t N, class Take>
py::Result<void> read_string_tuples(PyObject* value, Take&& take) {
    // The whole sequence is converted before `take` sees its first element, so a bad element late
    // in the sequence never leaves the caller with half a list.
    auto tuples = py::values::list(value, py::values::text_tuple<N>);
    if (!tuples) return pass_error(tuples);
    for (auto& t : *tuples) take(std::move(t));
    return {};
}

}  // namespace

// The tuple positions match locals_from_json: name, then value.
py::Result<std::vector<LocalVar>> locals_from_python(PyObject* value) {
    std::vector<LocalVar> out;
    auto ok = read_string_tuples<2>(value, [&](std::array<std::string, 2> p) {
        out.push_back({std::move(p[0]), std::move(p[1])});
    });
    if (!ok) return pass_error(ok);
    return out;
}

// As with locals, but with three strings in the order field, left, right.
py::Result<std::vector<FieldDiff>> field_diffs_from_python(PyObject* value) {
    std::vector<FieldDiff> out;
    auto ok = read_string_tuples<3>(value, [&](std::array<std::string, 3> p) {
        out.push_back({std::move(p[0]), std::move(p[1]), std::move(p[2])});
    });
    if (!ok) return pass_error(ok);
    return out;
}

}  // namespace vornale
