// Owned references to Python objects, usable in headers that do not include Python.h.
#pragma once

#include <cstddef>
#include <utility>

struct _object;
using PyObject = _object;

namespace vornale::py {

void incref(PyObject* o) noexcept;
void decref(PyObject* o) noexcept;

// A strong reference; releases it when dropped. Copying takes another reference, so the
// interpreter lock must be held wherever a Ref is copied or destroyed.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    static Ref borrow(PyObject* o) noexcept {
        if (o) incref(o);
        return Ref(o);
    }
    Ref(const Ref& other) noexcept : p_(other.p_) {
        if (p_) incref(p_);
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_) decref(p_);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

}  // namespace vornale::py
