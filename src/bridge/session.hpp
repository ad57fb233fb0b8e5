// The handle on the Python-side fixture session.
#pragma once

#include "core/py/ref.hpp"

namespace vornale::bridge {

class FixtureSession {
public:
    FixtureSession() = default;
    explicit FixtureSession(py::Ref session) : session_(std::move(session)) {}
    PyObject* get() const noexcept { return session_.get(); }

private:
    py::Ref session_;
};

}  // namespace vornale::bridge
