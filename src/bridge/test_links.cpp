#include "bridge/test_links.hpp"

#include <Python.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/py/ref.hpp"

namespace vornale::bridge {

namespace {

using py::Ref;

Py_hash_t combine(Py_hash_t seed, Py_hash_t value) {
    return static_cast<Py_hash_t>(static_cast<Py_uhash_t>(seed) * 1000003u ^ static_cast<Py_uhash_t>(value));
}

bool same_text(PyObject* a, PyObject* b) { return a == b || PyUnicode_Equal(a, b) == 1; }

// An annotation as the answer for it can be told: texts, plain classes and aliases of those by
// value (`Fixture[int]` is made anew for every function); anything else by identity, since its
// own equality could claim anything.
struct Value {
    enum class Kind { Text, Class, Alias, Same } kind;
    Ref object;  // the text, the class, the alias's origin, or the object itself
    Ref args;    // an alias's arguments

    Py_hash_t hash() const {
        Py_hash_t h = static_cast<Py_hash_t>(kind);
        if (kind == Kind::Text) return combine(h, PyObject_Hash(object.get()));
        h = combine(h, Py_HashPointer(object.get()));
        if (kind == Kind::Alias)
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
                PyObject* arg = PyTuple_GET_ITEM(args.get(), i);
                h = combine(h, PyUnicode_CheckExact(arg) ? PyObject_Hash(arg) : Py_HashPointer(arg));
            }
        return h;
    }

    bool operator==(const Value& other) const {
        if (kind != other.kind) return false;
        if (kind == Kind::Text) return same_text(object.get(), other.object.get());
        if (object.get() != other.object.get()) return false;
        if (kind != Kind::Alias) return true;
        Py_ssize_t n = PyTuple_GET_SIZE(args.get());
        if (n != PyTuple_GET_SIZE(other.args.get())) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* a = PyTuple_GET_ITEM(args.get(), i);
            PyObject* b = PyTuple_GET_ITEM(other.args.get(), i);
            if (a != b && !(PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && same_text(a, b))) return false;
        }
        return true;
    }
};

class Reader {
public:
    // `typing.TypeAliasType`, looked up the first time an alias of something other than a class is met.
    PyObject* type_alias_type() {
        if (!looked_up_) {
            looked_up_ = true;
            if (PyObject* typing = PyImport_ImportModule("typing")) {
                alias_type_ = Ref::steal(PyObject_GetAttrString(typing, "TypeAliasType"));
                Py_DECREF(typing);
            }
            if (!alias_type_) PyErr_Clear();
        }
        return alias_type_.get();
    }

    Value value(PyObject* v) {
        if (PyUnicode_CheckExact(v)) return {Value::Kind::Text, Ref::borrow(v), {}};
        if (Py_IS_TYPE(v, &PyType_Type)) return {Value::Kind::Class, Ref::borrow(v), {}};
        if (Py_IS_TYPE(v, &Py_GenericAliasType)) {
            Ref origin = Ref::steal(PyObject_GetAttrString(v, "__origin__"));
            Ref args = origin ? Ref::steal(PyObject_GetAttrString(v, "__args__")) : Ref();
            if (!origin || !args) {
                PyErr_Clear();
            } else if ((Py_IS_TYPE(origin.get(), &PyType_Type) ||
                        (type_alias_type() && Py_TYPE(origin.get()) == reinterpret_cast<PyTypeObject*>(type_alias_type()))) &&
                       PyTuple_CheckExact(args.get()) && plain_args(args.get())) {
                return {Value::Kind::Alias, std::move(origin), std::move(args)};
            }
        }
        return {Value::Kind::Same, Ref::borrow(v), {}};
    }

private:
    static bool plain_args(PyObject* args) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
            PyObject* arg = PyTuple_GET_ITEM(args, i);
            if (!PyUnicode_CheckExact(arg) && !Py_IS_TYPE(arg, &PyType_Type)) return false;
        }
        return true;
    }

    bool looked_up_ = false;
    Ref alias_type_;
};

// Constants whose equality is their identity of value: no `1 == True`, no `0.0 == -0.0`.
bool plain_constant(PyObject* c) {
    if (PyTuple_CheckExact(c)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c); ++i)
            if (!plain_constant(PyTuple_GET_ITEM(c, i))) return false;
        return true;
    }
    return c == Py_None || PyBool_Check(c) || PyLong_CheckExact(c) || PyUnicode_CheckExact(c) || PyBytes_CheckExact(c);
}

bool same_constant(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyTuple_CheckExact(a)) {
        Py_ssize_t n = PyTuple_GET_SIZE(a);
        if (n != PyTuple_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_constant(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return false;
        return true;
    }
    int equal = PyObject_RichCompareBool(a, b, Py_EQ);  // ints, texts, bytes: cannot fail
    if (equal < 0) PyErr_Clear();
    return equal == 1;
}

Py_hash_t constant_hash(PyObject* c) {
    if (!PyTuple_CheckExact(c)) return PyObject_Hash(c);  // plain constants hash without failing
    Py_hash_t h = 7;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c); ++i) h = combine(h, constant_hash(PyTuple_GET_ITEM(c, i)));
    return h;
}

// What decides the fixtures of a plain function (no attributes: neither wrapped nor parametrized):
// its parameters, which of them have defaults, and their annotations. Annotations not read yet are
// told by the code that makes them instead of making them: the same code, reading the same globals,
// makes the same annotations (this is relied on only where the first function's annotations came
// out as texts, classes and aliases of those).
struct Key {
    Ref code;
    int count = 0;  // parameters: the first `count` locals
    int argcount = 0;
    int posonly = 0;
    int flags = 0;
    Py_ssize_t defaults = 0;
    Ref kwdefaults;  // a dict or none
    bool lazy = false;
    std::vector<std::pair<Ref, Value>> annotations;
    Ref annotate;                    // lazy: the function that makes the annotations
    std::string_view made_by;        // lazy: its code's instructions, as they are before it first runs
    std::unique_ptr<char[]> kept;    // where `made_by` is copied when the key is kept
    Py_hash_t hash = 0;

    // The instructions are read in place to tell a function apart; a key that may be kept holds its
    // own copy, taken before the function that makes its annotations first runs (and so changes its
    // counters).
    void keep() {
        if (!lazy || kept) return;
        kept = std::make_unique<char[]>(made_by.size());
        std::memcpy(kept.get(), made_by.data(), made_by.size());
        made_by = std::string_view(kept.get(), made_by.size());
    }

    PyObject* name(int i) const {
        return PyTuple_GET_ITEM(reinterpret_cast<PyCodeObject*>(code.get())->co_localsplusnames, i);
    }
    PyCodeObject* annotate_code() const {
        return reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyFunctionObject*>(annotate.get())->func_code);
    }

    bool operator==(const Key& o) const { return hash == o.hash && same(o); }

    // Whether the two keys tell the same; a key not settled yet may be compared with a settled one.
    bool same(const Key& o) const {
        if (lazy != o.lazy || count != o.count || argcount != o.argcount || posonly != o.posonly ||
            flags != o.flags || defaults != o.defaults || annotations.size() != o.annotations.size())
            return false;
        for (int i = 0; i < count; ++i)
            if (!same_text(name(i), o.name(i))) return false;
        if (!same_keyword_defaults(o)) return false;
        for (std::size_t i = 0; i < annotations.size(); ++i)
            if (!same_text(annotations[i].first.get(), o.annotations[i].first.get()) ||
                !(annotations[i].second == o.annotations[i].second))
                return false;
        if (!lazy) return true;
        auto* a = reinterpret_cast<PyFunctionObject*>(annotate.get());
        auto* b = reinterpret_cast<PyFunctionObject*>(o.annotate.get());
        if (a->func_globals != b->func_globals || made_by != o.made_by) return false;
        return same_constant(annotate_code()->co_consts, o.annotate_code()->co_consts) &&
               same_constant(annotate_code()->co_names, o.annotate_code()->co_names);
    }

    bool same_keyword_defaults(const Key& o) const {
        Py_ssize_t n = kwdefaults ? PyDict_GET_SIZE(kwdefaults.get()) : 0;
        if (n != (o.kwdefaults ? PyDict_GET_SIZE(o.kwdefaults.get()) : 0)) return false;
        if (n == 0) return true;
        Py_ssize_t i = 0, j = 0;
        PyObject *ka, *kb, *va, *vb;
        while (PyDict_Next(kwdefaults.get(), &i, &ka, &va) && PyDict_Next(o.kwdefaults.get(), &j, &kb, &vb))
            if (!(PyUnicode_CheckExact(ka) && PyUnicode_CheckExact(kb) && same_text(ka, kb))) return false;
        return true;
    }
};

struct KeyHash {
    std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(k.hash); }
};

// The annotations of `function` as the key holds them; false when they cannot be told apart that way.
bool read_annotations(Reader& reader, PyObject* annotations, Key& key) {
    if (!PyDict_CheckExact(annotations)) return false;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(annotations, &pos, &name, &value)) {
        if (!PyUnicode_CheckExact(name)) return false;
        key.annotations.emplace_back(Ref::borrow(name), reader.value(value));
    }
    return true;
}

std::optional<Key> key_of(Reader& reader, PyObject* function) {
    auto* f = reinterpret_cast<PyFunctionObject*>(function);
    if (!PyCode_Check(f->func_code)) return std::nullopt;
    auto* code = reinterpret_cast<PyCodeObject*>(f->func_code);
    Key key;
    key.code = Ref::borrow(f->func_code);
    key.argcount = code->co_argcount;
    key.count = code->co_argcount + code->co_kwonlyargcount;
    key.posonly = code->co_posonlyargcount;
    key.flags = code->co_flags & (CO_VARARGS | CO_VARKEYWORDS);
    key.defaults = f->func_defaults && PyTuple_Check(f->func_defaults) ? PyTuple_GET_SIZE(f->func_defaults) : 0;
    if (f->func_kwdefaults && PyDict_Check(f->func_kwdefaults)) key.kwdefaults = Ref::borrow(f->func_kwdefaults);
    if (key.count > 0) {
        // Without parameters the annotations are never read.
        PyObject* annotate = f->func_annotate;
        if (f->func_annotations) {
            if (!read_annotations(reader, f->func_annotations, key)) return std::nullopt;
        } else if (!annotate || annotate == Py_None) {
            // No annotations at all.
        } else if (PyFunction_Check(annotate) && !reinterpret_cast<PyFunctionObject*>(annotate)->func_closure &&
                   reinterpret_cast<PyFunctionObject*>(annotate)->func_globals == f->func_globals &&
                   PyCode_Check(reinterpret_cast<PyFunctionObject*>(annotate)->func_code)) {
            auto* made_by = reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyFunctionObject*>(annotate)->func_code);
            // Under monitoring the instructions in place stand for others kept aside.
            if (made_by->_co_monitoring) return std::nullopt;
            // The code's size counts its units of two bytes: an instruction and its argument.
            key.made_by = std::string_view(made_by->co_code_adaptive, static_cast<std::size_t>(Py_SIZE(made_by)) * 2);
            key.lazy = true;
            key.annotate = Ref::borrow(annotate);
        } else {
            Ref made = Ref::steal(PyObject_GetAttrString(function, "__annotations__"));
            if (!made) {
                PyErr_Clear();
                return std::nullopt;
            }
            if (!read_annotations(reader, made.get(), key)) return std::nullopt;
        }
    }
    return key;
}

// Readies a key for the table of keys: false when it cannot be kept there (constants whose equality
// is not their value's).
bool settle(Key& key) {
    if (key.lazy && (!plain_constant(key.annotate_code()->co_consts) || !plain_constant(key.annotate_code()->co_names)))
        return false;
    Py_hash_t h = combine(key.count, key.argcount);
    h = combine(h, combine(key.posonly, key.flags));
    h = combine(h, key.defaults);
    for (int i = 0; i < key.count; ++i) h = combine(h, PyObject_Hash(key.name(i)));
    if (key.kwdefaults) h = combine(h, PyDict_GET_SIZE(key.kwdefaults.get()));
    for (const auto& [name, value] : key.annotations) h = combine(combine(h, PyObject_Hash(name.get())), value.hash());
    if (key.lazy) {
        h = combine(h, static_cast<Py_hash_t>(std::hash<std::string_view>{}(key.made_by)));
        h = combine(h, constant_hash(key.annotate_code()->co_consts));
        h = combine(h, constant_hash(key.annotate_code()->co_names));
        h = combine(h, Py_HashPointer(reinterpret_cast<PyFunctionObject*>(key.annotate.get())->func_globals));
    }
    key.hash = h == -1 ? -2 : h;
    return true;
}

// Whether the annotations `function` made can stand for those of other functions made by the same code.
bool shareable_annotations(Reader& reader, PyObject* function) {
    Ref made = Ref::steal(PyObject_GetAttrString(function, "__annotations__"));
    if (!made) {
        PyErr_Clear();
        return false;
    }
    if (!PyDict_CheckExact(made.get())) return false;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(made.get(), &pos, &name, &value))
        if (value != Py_None && reader.value(value).kind == Value::Kind::Same) return false;
    return true;
}

struct Test {
    Ref name;
    Ref function;
};

enum class Scan { Tests, HasClass, Failed };

// unittest's TestCase when unittest was imported (no class derives from it otherwise); none else.
Ref unittest_case() {
    Ref name = Ref::steal(PyUnicode_FromString("unittest"));
    Ref module = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
    Ref type = module ? Ref::steal(PyObject_GetAttrString(module.get(), "TestCase")) : Ref();
    if (PyErr_Occurred()) PyErr_Clear();
    return type && PyType_Check(type.get()) ? std::move(type) : Ref();
}

// The module-level test functions of the namespace, in definition order, as the module's walk lists
// them; HasClass when a test class of the module is there (or anything the walk would fail on). A
// unittest class of any name counts: the walk refuses it.
Scan scan(PyObject* ns, PyObject* module_name, std::vector<Test>& tests) {
    Ref test_prefix = Ref::steal(PyUnicode_FromString("test_"));
    Ref class_prefix = Ref::steal(PyUnicode_FromString("Test"));
    if (!test_prefix || !class_prefix) return Scan::Failed;
    // The candidates first, without running any code: reading a class's module may run code of its
    // own, which could change the namespace under the walk.
    std::vector<Test> classes;
    std::optional<Ref> test_case;  // looked up at the first class of another name
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(ns, &pos, &name, &value)) {
        if (!PyUnicode_Check(name)) return Scan::HasClass;
        if (PyType_Check(value)) {
            if (PyUnicode_Tailmatch(name, class_prefix.get(), 0, PY_SSIZE_T_MAX, -1) == 1) {
                classes.push_back({Ref::borrow(name), Ref::borrow(value)});
                continue;
            }
            if (!test_case) test_case = unittest_case();
            // Subclass checks of plain classes read their bases only (no code of the module runs).
            if (*test_case && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value),
                                               reinterpret_cast<PyTypeObject*>(test_case->get())))
                classes.push_back({Ref::borrow(name), Ref::borrow(value)});
        } else if (PyFunction_Check(value) && PyUnicode_Tailmatch(name, test_prefix.get(), 0, PY_SSIZE_T_MAX, -1) == 1) {
            tests.push_back({Ref::borrow(name), Ref::borrow(value)});
        }
    }
    for (const Test& c : classes) {
        Ref owner = Ref::steal(PyObject_GetAttrString(c.function.get(), "__module__"));
        int same = owner ? PyObject_RichCompareBool(owner.get(), module_name, Py_EQ) : -1;
        if (same != 0) {
            if (same < 0) PyErr_Clear();
            return Scan::HasClass;
        }
    }
    // A test imported from another module is that module's.
    std::size_t kept = 0;
    for (Test& t : tests) {
        PyObject* owner = reinterpret_cast<PyFunctionObject*>(t.function.get())->func_module;
        int same = !owner ? 0
                   : PyUnicode_CheckExact(owner) && PyUnicode_CheckExact(module_name)
                       ? PyUnicode_Equal(owner, module_name)
                       : PyObject_RichCompareBool(owner, module_name, Py_EQ);
        if (same < 0) {
            PyErr_Clear();
            return Scan::HasClass;
        }
        if (same) tests[kept++] = std::move(t);
    }
    tests.resize(kept);
    return Scan::Tests;
}

// A function none of whose attributes changes what it asks for (a wrapper's target, a parametrization).
bool plain_function(PyObject* function, PyObject* telling) {
    PyObject* attributes = reinterpret_cast<PyFunctionObject*>(function)->func_dict;
    if (!attributes || (PyDict_Check(attributes) && PyDict_GET_SIZE(attributes) == 0)) return true;
    if (!PyDict_CheckExact(attributes)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(telling); ++i) {
        int has = PyDict_Contains(attributes, PyTuple_GET_ITEM(telling, i));
        if (has != 0) {
            if (has < 0) PyErr_Clear();
            return false;
        }
    }
    return true;
}

}  // namespace

PyObject* test_link_runs(PyObject* namespace_dict, PyObject* module_name, PyObject* answer, PyObject* telling) {
    std::vector<Test> tests;
    switch (scan(namespace_dict, module_name, tests)) {
        case Scan::Failed: return nullptr;
        case Scan::HasClass: Py_RETURN_NONE;
        case Scan::Tests: break;
    }
    Reader reader;
    std::unordered_map<Key, Ref, KeyHash> known;
    const std::pair<const Key, Ref>* last = nullptr;
    Ref runs = Ref::steal(PyList_New(0));
    Ref run = Ref::steal(PyList_New(0));
    Ref newline = Ref::steal(PyUnicode_FromString("\n"));
    if (!runs || !run || !newline) return nullptr;
    Ref current;
    auto close_run = [&]() -> bool {
        Ref names = Ref::steal(PyUnicode_Join(newline.get(), run.get()));
        if (!names) return false;
        Ref entry = Ref::steal(PyTuple_Pack(2, names.get(), current.get()));
        if (!entry || PyList_Append(runs.get(), entry.get()) < 0) return false;
        run = Ref::steal(PyList_New(0));
        return static_cast<bool>(run);
    };
    for (const Test& test : tests) {
        std::optional<Key> key;
        Ref uses;
        if (plain_function(test.function.get(), telling)) {
            key = key_of(reader, test.function.get());
            // Tests written alike mostly follow each other: the last key is tried before any hashing.
            if (key && last && last->first.same(*key)) {
                uses = last->second;
            } else if (key && !settle(*key)) {
                key.reset();
            } else if (key) {
                if (auto it = known.find(*key); it != known.end()) {
                    last = &*it;
                    uses = it->second;
                }
            }
        }
        if (!uses) {
            if (key) key->keep();
            PyObject* args[] = {test.name.get(), test.function.get(), key ? Py_True : Py_False};
            uses = Ref::steal(PyObject_Vectorcall(answer, args, 3, nullptr));
            if (!uses) return nullptr;
            if (uses.get() == Py_None) continue;
            if (!PyUnicode_Check(uses.get())) {
                PyErr_Format(PyExc_TypeError, "a test's fixtures must be a str, not %.100s", Py_TYPE(uses.get())->tp_name);
                return nullptr;
            }
            if (key && (!key->lazy || shareable_annotations(reader, test.function.get())))
                last = &*known.emplace(std::move(*key), uses).first;
        }
        if (current && PyList_GET_SIZE(run.get()) > 0 && !same_text(uses.get(), current.get()) && !close_run())
            return nullptr;
        current = std::move(uses);
        if (PyList_Append(run.get(), test.name.get()) < 0) return nullptr;
    }
    if (PyList_GET_SIZE(run.get()) > 0 && !close_run()) return nullptr;
    return runs.release();
}

}  // namespace vornale::bridge
