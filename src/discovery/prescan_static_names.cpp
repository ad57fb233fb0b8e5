#include "discovery/prescan_static_names.hpp"

#include <algorithm>
#include <array>

namespace vornale::discovery::static_names {

namespace {

template <std::size_t N>
bool sorted_contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::binary_search(names.begin(), names.end(), name);
}

// CPython 3.14's builtins, in byte order.
constexpr auto kBuiltins = std::to_array<std::string_view>({
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
    "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
    "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
    "DeprecationWarning", "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception",
    "ExceptionGroup", "False", "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning",
    "GeneratorExit", "IOError", "ImportError", "ImportWarning", "IndentationError", "IndexError",
    "InterruptedError", "IsADirectoryError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
    "ModuleNotFoundError", "NameError", "None", "NotADirectoryError", "NotImplemented", "NotImplementedError",
    "OSError", "OverflowError", "PendingDeprecationWarning", "PermissionError", "ProcessLookupError",
    "PythonFinalizationError", "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError",
    "RuntimeWarning", "StopAsyncIteration", "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError",
    "SystemExit", "TabError", "TimeoutError", "True", "TypeError", "UnboundLocalError", "UnicodeDecodeError",
    "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError", "UnicodeWarning", "UserWarning",
    "ValueError", "Warning", "ZeroDivisionError", "_IncompleteInputError", "__build_class__", "__debug__",
    "__doc__", "__import__", "__loader__", "__name__", "__package__", "__spec__", "abs", "aiter", "all",
    "anext", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes", "callable", "chr",
    "classmethod", "compile", "complex", "copyright", "credits", "delattr", "dict", "dir", "divmod",
    "enumerate", "eval", "exec", "exit", "filter", "float", "format", "frozenset", "getattr", "globals",
    "hasattr", "hash", "help", "hex", "id", "input", "int", "isinstance", "issubclass", "iter", "len",
    "license", "list", "locals", "map", "max", "memoryview", "min", "next", "object", "oct", "open", "ord",
    "pow", "print", "property", "quit", "range", "repr", "reversed", "round", "set", "setattr", "slice",
    "sorted", "staticmethod", "str", "sum", "super", "tuple", "type", "vars", "zip",
});

constexpr auto kForbiddenBuiltins = std::to_array<std::string_view>({
    "__build_class__", "__builtins__", "__import__", "__loader__", "__spec__", "breakpoint", "compile",
    "delattr", "eval", "exec", "globals", "locals", "setattr", "vars", "help",
});

constexpr auto kForbiddenAttributes = std::to_array<std::string_view>({
    "FunctionType", "LambdaType", "__builtins__", "__code__", "__delattr__", "__dict__", "__globals__",
    "__import__", "__loader__", "__setattr__", "__spec__", "_current_frames", "_getframe",
    "_getframemodulename", "ag_frame", "cr_frame", "currentframe", "exec_module", "f_back", "f_builtins",
    "f_globals", "f_locals", "getinnerframes", "getouterframes", "gi_frame", "import_module", "modules",
    "setprofile", "settrace", "tb_frame",
});

// Whole modules (and their submodules) and single functions, in byte order.
constexpr auto kForbiddenPaths = std::to_array<std::string_view>({
    "__main__", "_pickle", "_thread", "bdb", "builtins", "cProfile", "code", "codeop", "copyreg", "ctypes",
    "doctest", "gc", "imp", "importlib", "inspect.currentframe", "inspect.getframeinfo",
    "inspect.getinnerframes", "inspect.getouterframes", "inspect.stack", "inspect.trace", "marshal", "pdb",
    "pickle", "pkgutil", "profile", "runpy", "shelve", "site", "sys._current_exceptions", "sys._current_frames",
    "sys._getframe", "sys._getframemodulename", "sys.addaudithook", "sys.call_tracing", "sys.meta_path",
    "sys.modules", "sys.monitoring", "sys.path_hooks", "sys.path_importer_cache", "sys.setprofile",
    "sys.settrace", "threading.setprofile", "threading.setprofile_all_threads", "threading.settrace",
    "threading.settrace_all_threads", "timeit", "trace", "traceback.walk_stack", "traceback.walk_tb",
    "types.CodeType", "types.FunctionType", "types.LambdaType", "unittest.mock", "zipimport",
});

// Parts of the modules above that read data and run no code of their own choosing.
constexpr auto kAllowedBelowForbidden = std::to_array<std::string_view>({"importlib.metadata", "importlib.resources"});

bool below(std::string_view dotted, std::string_view prefix) {
    return dotted == prefix || (dotted.starts_with(prefix) && dotted.size() > prefix.size() && dotted[prefix.size()] == '.');
}

}  // namespace

bool is_builtin(std::string_view name) { return sorted_contains(kBuiltins, name); }

bool is_forbidden_builtin(std::string_view name) {
    return std::find(kForbiddenBuiltins.begin(), kForbiddenBuiltins.end(), name) != kForbiddenBuiltins.end();
}

bool is_forbidden_attribute(std::string_view name) {
    return std::find(kForbiddenAttributes.begin(), kForbiddenAttributes.end(), name) != kForbiddenAttributes.end();
}

bool is_forbidden_stdlib_path(std::string_view dotted) {
    for (std::string_view path : kAllowedBelowForbidden)
        if (below(dotted, path)) return false;
    for (std::string_view path : kForbiddenPaths)
        if (below(dotted, path)) return true;
    return false;
}

bool holds_forbidden_stdlib_path(std::string_view dotted) {
    for (std::string_view path : kAllowedBelowForbidden)
        if (below(dotted, path)) return false;
    for (std::string_view path : kForbiddenPaths)
        if (below(dotted, path) || below(path, dotted)) return true;
    return false;
}

bool is_plain_dunder_data(std::string_view name) {
    return name == "__file__" || name == "__version__" || name == "__name__" || name == "__path__" ||
           name == "__doc__" || name == "__all__" || name == "__qualname__" || name == "__module__";
}

}  // namespace vornale::discovery::static_names
