// The C++ unit tests run as an extension module inside the project's interpreter, so tests that
// touch the Python C API have a live interpreter and the same C library as the product.
#include <Python.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

PyObject* run_tests(PyObject*, PyObject* args) {
    PyObject* list = nullptr;
    if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &list)) return nullptr;
    std::vector<std::string> storage{"vornale-cpp-tests"};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        const char* s = PyUnicode_AsUTF8(PyList_GET_ITEM(list, i));
        if (!s) return nullptr;
        storage.emplace_back(s);
    }
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    // GoogleTest, like main(), expects argv[argc] to be a null pointer: it shifts the arguments it
    // consumes down over it.
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    testing::InitGoogleTest(&argc, argv.data());
    // ctest runs many of these processes side by side: the plans under test would read each other
    // as load and count fewer cores than the tests expect.
    ::setenv("VORNALE_BUSY_CORES", "0", 0);
    return PyLong_FromLong(RUN_ALL_TESTS());
}

PyMethodDef kMethods[] = {{"main", run_tests, METH_VARARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyModuleDef kModule{PyModuleDef_HEAD_INIT, "_vornale_cpptests", nullptr, -1, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vornale_cpptests() { return PyModule_Create(&kModule); }
