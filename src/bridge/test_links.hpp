// The inspector's loader asks, for every test of a module, which fixtures it uses. A module of
// thousands of tests written alike is answered here in one pass: tests whose signatures cannot tell
// apart share the answer Python gave the first of them.
#pragma once

struct _object;
using PyObject = _object;

namespace vornale::bridge {

// `_vornale.test_link_runs(namespace, module_name, answer)`: the runs of consecutive tests of a
// module's namespace that use the same fixtures, as a list of (the tests' names joined by "\n", the
// fixtures' names joined by ","), in definition order; None when the module holds a test class
// (the caller then walks it itself). `answer(name, function, keyed)` gives a test's fixtures (None
// leaves the test out); it is asked once per distinct signature of plain functions (`keyed` true),
// and for every other test (`keyed` false). A function is plain when it carries none of the
// attributes named in the tuple `telling` (a wrapper's target, a parametrization). A new
// reference, or null with an exception set.
PyObject* test_link_runs(PyObject* namespace_dict, PyObject* module_name, PyObject* answer, PyObject* telling);

}  // namespace vornale::bridge
