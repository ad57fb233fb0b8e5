// A Python exception held as a value, so that failing calls can return it through std::expected
// and the caller decides whether to raise it, print it or drop it.
#pragma once

#include <expected>
#include <string>

#include "core/py/ref.hpp"

namespace vornale::py {

struct Error {
    Ref exception;  // the exception instance (never null once fetched)

    // Takes the interpreter's current error indicator. Must only be called when one is set.
    static Error fetch();
    // A new exception of the given type with a message, without touching the error indicator.
    static Error type_error(const std::string& message);
    static Error runtime_error(const std::string& message);
    static Error value_error(const std::string& message);

    // Puts the exception back as the interpreter's error indicator (consumes it).
    void restore() &&;
    // str(exception), the text shown to users.
    std::string text() const;
    // The exception's class name, e.g. "ImportError".
    std::string type_name() const;
    bool is_instance_of(PyObject* type) const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace vornale::py
