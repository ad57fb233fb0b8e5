/*
 * Turns JSON lines from a worker into typed records, or into an error that says what was wrong.
 * Small `as_*` converters check a parsed value's kind and range, and the `read_into` overloads
 * build on them to fill one slot of a result. A result line is read member by member, with its
 * members held back until the outcome is known, because the outcome decides which of them count.
 * The other records parse the whole object first and then pick their members by name. Errors
 * travel up as return values, and the first one ends the reading.
 */
#include "protocol/wire.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/pass_error.hpp"
#include "protocol/convert.hpp"
#include "protocol/outcome_fields.hpp"

namespace vornale::protocol {

namespace {

// For errors found in a value already parsed, where no reader is at hand; the second part of the
// error stays empty. Errors in the text itself go through `reader.error` or `reader.error_here`
// instead.
std::unexpected<ReadError> fail(std::string message) { return std::unexpected(ReadError{std::move(message), {}}); }

// Used when the JSON kind does not fit at all; `wrong_value` is for a number of an acceptable kind
// that is out of range.
std::unexpected<ReadError> wrong_type(const Value& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", v.describe(), expected));
}
std::unexpected<ReadError> wrong_value(const Value& v, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", v.describe(), expected));
}

// Moves the text out on success, so the value must not be read again. On failure nothing has been
// moved, which lets the error still describe it.
ReadResult<std::string> as_text(Value&& v) {
    if (v.kind != Value::Kind::String) return wrong_type(v, "a string");
    return std::move(v.text);
}

// Accepts all three number kinds, so a duration written as `5` reads the same as `5.0`. Integers
// beyond 2^53 may be rounded by the cast.
ReadResult<double> as_f64(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Unsigned: return static_cast<double>(v.unsigned_value);
        case Value::Kind::Negative: return static_cast<double>(v.negative_value);
        case Value::Kind::Float: return v.float_value;
        default: return wrong_type(v, "f64");
    }
}

// `max` is inclusive, and `name` is only the type shown in the error. With a `max` of 4294967295,
// the number 4294967296 is an invalid value, as is -1, while a value of kind Float is an invalid
// type whatever its size.
ReadResult<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    if (v.kind == Value::Kind::Unsigned) {
        if (v.unsigned_value > max) return wrong_value(v, name);
        return v.unsigned_value;
    }
    if (v.kind == Value::Kind::Negative) return wrong_value(v, name);
    return wrong_type(v, name);
}

ReadResult<std::int64_t> as_i64(const Value& v) {
    if (v.kind == Value::Kind::Negative) return v.negative_value;
    if (v.kind == Value::Kind::Unsigned) {
        // Checked before the cast: 9223372036854775808 would otherwise come out as a negative
        // number.
        if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return wrong_value(v, "i64");
        return static_cast<std::int64_t>(v.unsigned_value);
    }
    return wrong_type(v, "i64");
}

ReadResult<bool> as_bool(const Value& v) {
    if (v.kind != Value::Kind::Bool) return wrong_type(v, "a boolean");
    return v.boolean;
}

// A JSON array of exactly n strings.
ReadResult<std::vector<std::string>> as_tuple(Value&& v, std::size_t n) {
    // Both length errors come before any element is converted. For n = 2, one element gives
    // "invalid length 1, expected a tuple of size 2", and three give "invalid length 3, expected 2
    // elements in sequence".
    std::string size = fmt::format("a tuple of size {}", n);
    if (v.kind != Value::Kind::Array) return wrong_type(v, size);
    if (v.array.size() < n) return fail(fmt::format("invalid length {}, expected {}", v.array.size(), size));
    if (v.array.size() > n)
        return fail(fmt::format("invalid length {}, expected {} elements in sequence", v.array.size(), n));
    std::vector<std::string> out;
    for (auto& e : v.array) {
        auto s = as_text(std::move(e));
        if (!s) return pass_error(s);
        out.push_back(std::move(*s));
    }
    return out;
}

// `element` takes each array entry as an rvalue and returns a `ReadResult<T>`. The first entry
// that fails ends the conversion with its error, so a partly filled list is never returned; an
// empty array gives an empty list.
template <class T, class F>
ReadResult<std::vector<T>> as_list(Value&& v, F&& element) {
    if (v.kind != Value::Kind::Array) return wrong_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.array.size());
    for (auto& e : v.array) {
        auto converted = element(std::move(e));
        if (!converted) return pass_error(converted);
        out.push_back(std::move(*converted));
    }
    return out;
}

ReadResult<Frame> as_frame(Value&& v) {
    if (v.kind != Value::Kind::Object) return wrong_type(v, "struct RawFrame");
    Frame frame;
    // One flag per known member, because a default such as an empty `file` cannot be told from one
    // that was given. They serve both the duplicate check and the missing check after the loop.
    bool has_file = false, has_lineno = false, has_name = false, has_line = false, has_locals = false;
    for (auto& m : v.object) {
        // Marks a member as seen, or fails if it already was. It runs before the value is
        // converted, so a repeated member is reported as a duplicate even when its second value
        // has the wrong type.
        auto take = [&](bool& seen) -> ReadResult<void> {
            if (seen) return fail(fmt::format("duplicate field `{}`", m.name));
            seen = true;
            return {};
        };
        ReadResult<void> ok;
        if (m.name == "file") {
            if (!(ok = take(has_file))) return pass_error(ok);
            auto s = as_text(std::move(m.value));
            if (!s) return pass_error(s);
            frame.file = std::move(*s);
        } else if (m.name == "lineno") {
            if (!(ok = take(has_lineno))) return pass_error(ok);
            auto n = as_unsigned(m.value, std::numeric_limits<std::uint64_t>::max(), "u64");
            if (!n) return pass_error(n);
            frame.lineno = *n;
        } else if (m.name == "name") {
            if (!(ok = take(has_name))) return pass_error(ok);
            auto s = as_text(std::move(m.value));
            if (!s) return pass_error(s);
            frame.name = std::move(*s);
        } else if (m.name == "line") {
            if (!(ok = take(has_line))) return pass_error(ok);
            auto s = as_text(std::move(m.value));
            if (!s) return pass_error(s);
            frame.line = std::move(*s);
        } else if (m.name == "locals") {
            if (!(ok = take(has_locals))) return pass_error(ok);
            // Each local is a pair of strings; an entry with any other length or a non-string part
            // fails the whole frame.
            auto locals = as_list<LocalVar>(std::move(m.value), [](Value&& e) -> ReadResult<LocalVar> {
                auto t = as_tuple(std::move(e), 2);
                if (!t) return pass_error(t);
                return LocalVar{std::move((*t)[0]), std::move((*t)[1])};
            });
            if (!locals) return pass_error(locals);
            frame.locals = std::move(*locals);
        }
    }
    // `locals` has no check here because it is optional and stays at its default when absent.
    // Names outside the five known ones were passed over in the loop.
    if (!has_file) return fail("missing field `file`");
    if (!has_lineno) return fail("missing field `lineno`");
    if (!has_name) return fail("missing field `name`");
    if (!has_line) return fail("missing field `line`");
    return frame;
}

// Whether the outcome's variant has the member: the three every line has, and the record's own.
bool variant_has(WireOutcome o, std::string_view name) {
    // These three have no row in `kOutcomeFields`, so they must be let through before the table is
    // asked.
    if (name == "node_id" || name == "duration_ms" || name == "protocol_version") return true;
    const OutcomeField* field = outcome_field(name);
    // A name missing from the table gives a null pointer and so false. For `Error`, whose bit is
    // 4, `file` has the mask 2 | 4 = 6 and is carried, while `left` has the mask 2 and is not.
    return field && field->carried_by(o);
}

std::string unknown_variant_message(std::string_view text) {
    std::string expected = "one of ";
    // Built from the same table that `outcome_named` searches, so the list in the error matches
    // the texts that are accepted.
    for (std::size_t i = 0; i < kOutcomeTexts.size(); ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", kOutcomeTexts[i]);
    }
    return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

// One reading per type of slot in the record.
ReadResult<void> read_into(std::string& slot, Value&& v) {
    auto s = as_text(std::move(v));
    if (!s) return pass_error(s);
    slot = std::move(*s);
    return {};
}

ReadResult<void> read_into(std::optional<std::uint64_t>& slot, Value&& v) {
    // Null is a valid reading here and clears the slot, which gives the same result as a line
    // without the member.
    if (v.kind == Value::Kind::Null) {
        slot.reset();
        return {};
    }
    auto n = as_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!n) return pass_error(n);
    slot = *n;
    return {};
}

ReadResult<void> read_into(bool& slot, Value&& v) {
    auto b = as_bool(v);
    if (!b) return pass_error(b);
    slot = *b;
    return {};
}

ReadResult<void> read_into(std::vector<Frame>& slot, Value&& v) {
    // `as_frame` is the element converter, so one bad frame fails the member and the slot keeps
    // its former content.
    auto frames = as_list<Frame>(std::move(v), as_frame);
    if (!frames) return pass_error(frames);
    slot = std::move(*frames);
    return {};
}

ReadResult<void> read_into(std::vector<FieldDiff>& slot, Value&& v) {
    // The three strings go into `FieldDiff` in array order, so the order of its members is part of
    // the line format.
    auto diffs = as_list<FieldDiff>(std::move(v), [](Value&& e) -> ReadResult<FieldDiff> {
        auto t = as_tuple(std::move(e), 3);
        if (!t) return pass_error(t);
        return FieldDiff{std::move((*t)[0]), std::move((*t)[1]), std::move((*t)[2])};
    });
    if (!diffs) return pass_error(diffs);
    slot = std::move(*diffs);
    return {};
}

ReadResult<void> read_into(std::vector<std::uint64_t>& slot, Value&& v) {
    // Read as signed so that a zero or negative entry does not fail the line; `filter_tips` then
    // makes the unsigned list from what was read.
    auto lines = as_list<std::int64_t>(std::move(v), [](Value&& e) { return as_i64(e); });
    if (!lines) return pass_error(lines);
    slot = filter_tips(*lines);
    return {};
}

// Stores one member in the record by its name. The three names outside the table are handled
// first, and the rest go through their row's slot. Whether the outcome carries the member is not
// checked here: the caller must have done that.
ReadResult<void> convert_member(WireResult& r, const std::string& name, Value&& v) {
    if (name == "node_id") return read_into(r.node_id, std::move(v));
    if (name == "duration_ms") {
        auto d = as_f64(v);
        if (!d) return pass_error(d);
        r.duration_ms = *d;
        return {};
    }
    if (name == "protocol_version") {
        // The limit of 32 bits is checked here, which keeps the narrowing cast below from losing
        // digits.
        auto n = as_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!n) return pass_error(n);
        r.protocol_version = static_cast<std::uint32_t>(*n);
        return {};
    }
    const OutcomeField* field = outcome_field(name);
    if (!field) return {};
    // The slot is a pointer to a member, and its type picks the `read_into` overload at compile
    // time. A new slot type in `OutcomeSlot` without a matching overload therefore does not
    // compile.
    return std::visit([&](auto slot) { return read_into(r.*slot, std::move(v)); }, field->slot);
}

// A line that must be one JSON object; the small records below read it whole.
ReadResult<Value> parse_object(std::string_view line, std::string_view record) {
    Reader reader(line);
    reader.skip_whitespace();
    auto v = reader.value(1);
    if (!v) return pass_error(v);
    // The kind is judged before the rest of the line, so `[1] x` is reported as a wrong type and
    // not for the text after the array.
    if (v->kind != Value::Kind::Object)
        return std::unexpected(reader.error(fmt::format("invalid type: {}, expected {}", v->describe(), record)));
    if (auto e = reader.end(); !e) return pass_error(e);
    return v;
}

// Takes the named members of a small record, refusing repeats; absent ones stay null.
struct Fields {
    // `values[i]` belongs to `names[i]`. Callers use fixed indexes, so reordering a list of names
    // means changing those indexes too.
    std::vector<std::string_view> names;
    // An empty optional means the member was absent. A JSON null is a held value of kind Null, so
    // it goes on to the type check and fails where text or a number is needed.
    std::vector<std::optional<Value>> values;
};

// Members that are not in `names` are dropped, even repeated ones, so extra members on a line do
// no harm to these records.
ReadResult<Fields> take_fields(Value&& object, std::vector<std::string_view> names) {
    Fields f{std::move(names), {}};
    f.values.resize(f.names.size());
    for (auto& m : object.object) {
        for (std::size_t i = 0; i < f.names.size(); ++i) {
            if (m.name != f.names[i]) continue;
            if (f.values[i]) return fail(fmt::format("duplicate field `{}`", m.name));
            f.values[i] = std::move(m.value);
        }
    }
    return f;
}

// Moves the value's text out, so it can be called just once for an index.
ReadResult<std::string> required_text(Fields& f, std::size_t i) {
    if (!f.values[i]) return fail(fmt::format("missing field `{}`", f.names[i]));
    return as_text(std::move(*f.values[i]));
}

}  // namespace

ReadResult<WireResult> WireResult::deserialize(std::string_view line) {
    Reader reader(line);
    reader.skip_whitespace();
    // Input that is not an object is still parsed as a value first, so broken JSON gets its syntax
    // error and only a well-formed value gets the type error.
    if (reader.peek() != '{' || reader.at_end()) {
        auto v = reader.value(1);
        if (!v) return pass_error(v);
        return std::unexpected(
            reader.error(fmt::format("invalid type: {}, expected internally tagged enum WireResult", v->describe())));
    }
    // The members are read one by one so that the outcome is judged the moment it is read.
    reader.consume('{');
    std::optional<WireOutcome> outcome;
    // The outcome may come after the members that depend on it, so they wait here in line order.
    std::vector<Member> kept;
    std::string seal;
    std::size_t seals = 0;
    bool typed = false;
    reader.skip_whitespace();
    if (!reader.consume('}')) {
        while (true) {
            reader.skip_whitespace();
            if (reader.at_end()) return std::unexpected(reader.error("EOF while parsing an object"));
            if (reader.peek() != '"') return std::unexpected(reader.error_here("key must be a string"));
            auto key = reader.string();
            if (!key) return pass_error(key);
            // A second `outcome` is refused as soon as its key is read. A repeated `type` is
            // accepted, and a repeated `seal` is only counted.
            if (*key == "outcome" && outcome) return std::unexpected(reader.error("duplicate field `outcome`"));
            reader.skip_whitespace();
            if (reader.at_end()) return std::unexpected(reader.error("EOF while parsing an object"));
            if (!reader.consume(':')) return std::unexpected(reader.error_here("expected `:`"));
            auto value = reader.value(2);
            if (!value) return pass_error(value);
            if (*key == "seal") {
                // Counted even when the value is not text, so a text seal next to a non-text one
                // also makes two and leaves the record without a seal.
                ++seals;
                if (value->kind == Value::Kind::String) seal = std::move(value->text);
            } else if (*key == "type") {
                typed = true;
            } else if (*key == "outcome") {
                if (value->kind != Value::Kind::String)
                    return std::unexpected(reader.error(
                        fmt::format("invalid type: {}, expected variant identifier", value->describe())));
                std::optional<WireOutcome> found = outcome_named(value->text);
                if (!found) return std::unexpected(reader.error(unknown_variant_message(value->text)));
                outcome = found;
            } else {
                kept.push_back({std::move(*key), std::move(*value)});
            }
            reader.skip_whitespace();
            if (reader.at_end()) return std::unexpected(reader.error("EOF while parsing an object"));
            if (reader.consume('}')) break;
            if (!reader.consume(',')) return std::unexpected(reader.error_here("expected `,` or `}`"));
        }
    }
    if (!outcome) return std::unexpected(reader.error("missing field `outcome`"));
    WireResult r;
    r.outcome = *outcome;
    // With two seals there is no telling which one holds, so neither is kept and the field stays
    // empty.
    if (seals == 1) r.seal = std::move(seal);
    r.typed = typed;
    std::vector<std::string_view> taken;
    for (auto& m : kept) {
        // Comes before the duplicate and type checks, so a member foreign to the outcome can
        // neither fail the line nor reach the record. A passed line with `"message":5` still
        // reads, with `message` left empty.
        if (!variant_has(r.outcome, m.name)) continue;
        for (auto t : taken)
            if (t == m.name) return fail(fmt::format("duplicate field `{}`", m.name));
        // `taken` holds views into the names in `kept`. They stay valid because `kept` no longer
        // changes and only the values are moved out.
        taken.push_back(m.name);
        if (auto ok = convert_member(r, m.name, std::move(m.value)); !ok) return pass_error(ok);
    }
    auto was_taken = [&](std::string_view n) {
        for (auto t : taken)
            if (t == n) return true;
        return false;
    };
    // `protocol_version` is not required: without it the record keeps 0, which differs from
    // `kProtocolVersion`.
    if (!was_taken("node_id")) return fail("missing field `node_id`");
    if (!was_taken("duration_ms")) return fail("missing field `duration_ms`");
    // Text after the object is looked for last, so an error in a member is reported ahead of it.
    if (auto e = reader.end(); !e) return pass_error(e);
    return r;
}

// Reads just enough to tell what kind of line this is. A missing `type` leaves the default
// "result", while a `type` that is not text is an error. A seal given twice fails here, unlike in
// `WireResult`, where it only empties the field.
ReadResult<WireEnvelope> WireEnvelope::deserialize(std::string_view line) {
    auto object = parse_object(line, "struct WireEnvelope");
    if (!object) return pass_error(object);
    auto f = take_fields(std::move(*object), {"type", "seal"});
    if (!f) return pass_error(f);
    WireEnvelope e;
    if (f->values[0]) {
        auto t = as_text(std::move(*f->values[0]));
        if (!t) return pass_error(t);
        e.type = std::move(*t);
    }
    // A seal that is not text is no seal: the line is judged as one without.
    if (f->values[1] && f->values[1]->kind == Value::Kind::String) e.seal = std::move(f->values[1]->text);
    return e;
}

ReadResult<WireDiagnostic> WireDiagnostic::deserialize(std::string_view line) {
    auto object = parse_object(line, "struct WireDiagnostic");
    if (!object) return pass_error(object);
    auto f = take_fields(std::move(*object), {"severity", "context", "message", "file", "lineno"});
    if (!f) return pass_error(f);
    WireDiagnostic d;
    // The first three names are required, and their order in the list above decides which field
    // each index fills.
    for (std::size_t i = 0; i < 3; ++i) {
        auto t = required_text(*f, i);
        if (!t) return pass_error(t);
        (i == 0 ? d.severity : i == 1 ? d.context : d.message) = std::move(*t);
    }
    // `file` and `lineno` may be absent and then stay empty and 0, but a null in either is a type
    // error.
    if (f->values[3]) {
        auto t = as_text(std::move(*f->values[3]));
        if (!t) return pass_error(t);
        d.file = std::move(*t);
    }
    if (f->values[4]) {
        auto n = as_unsigned(*f->values[4], std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!n) return pass_error(n);
        d.lineno = static_cast<std::uint32_t>(*n);
    }
    return d;
}

// Callable only on an rvalue, because the strings are moved out and the diagnostic is used up.
DiagnosticEntry WireDiagnostic::into_entry() && {
    return DiagnosticEntry::from_wire(severity, std::move(context), std::move(message), std::move(file), lineno);
}

ReadResult<WireTrace> WireTrace::deserialize(std::string_view line) {
    auto object = parse_object(line, "struct WireTrace");
    if (!object) return pass_error(object);
    auto f = take_fields(std::move(*object), {"level", "module", "message"});
    if (!f) return pass_error(f);
    WireTrace t;
    // All three members are required text, and the index picks the field, so this must follow the
    // order of the names above.
    for (std::size_t i = 0; i < 3; ++i) {
        auto s = required_text(*f, i);
        if (!s) return pass_error(s);
        (i == 0 ? t.level : i == 1 ? t.module : t.message) = std::move(*s);
    }
    return t;
}

// Asks for the id and the duration alone, so a line with an unknown outcome or a badly typed
// member elsewhere can still be salvaged. The line must still be one well-formed object.
ReadResult<WireMinimal> WireMinimal::deserialize(std::string_view line) {
    auto object = parse_object(line, "struct WireMinimal");
    if (!object) return pass_error(object);
    auto f = take_fields(std::move(*object), {"node_id", "duration_ms"});
    if (!f) return pass_error(f);
    WireMinimal m;
    auto id = required_text(*f, 0);
    if (!id) return pass_error(id);
    m.node_id = std::move(*id);
    if (!f->values[1]) return fail("missing field `duration_ms`");
    auto d = as_f64(*f->values[1]);
    if (!d) return pass_error(d);
    m.duration_ms = *d;
    return m;
}

}  // namespace vornale::protocol
