/*
 * Judges names and dotted paths by their text alone, against constant tables: no Python object,
 * import or scope is looked at, so a caller has to pass the real name rather than a local alias.
 * The questions are independent, keep no state and may be asked in any order. Some tables list
 * what is allowed and others what is refused, so a name missing from a table means refusal in one
 * case and acceptance in the other. The larger tables are found by binary search and depend on
 * their byte order, which lists_are_sorted checks; the short refusal tables are scanned from end
 * to end.
 */
#include "discovery/prescan_static_names.hpp"

#include <algorithm>
#include <array>

namespace vornale::discovery::static_names {

namespace {

// Takes the array length as a parameter because each table is a std::array of its own size.
// Matching is exact and case-sensitive.
template <std::size_t N>
bool sorted_contains(const std::array<std::string_view, N>& names, std::string_view name) {
    // The search requires ascending order. In a table out of order it can miss an entry that is
    // present, with no error: a harmless name would then be refused, or a builtin not recognized.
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

// Not in byte order (`vars` stands before `help`), so this table must be scanned and never passed
// to sorted_contains. `__builtins__` is listed here but not in kBuiltins, so a name can be
// forbidden without is_builtin being true for it.
constexpr auto kForbiddenBuiltins = std::to_array<std::string_view>({
    "__build_class__", "__builtins__", "__import__", "__loader__", "__spec__", "breakpoint", "compile",
    "delattr", "eval", "exec", "globals", "locals", "setattr", "vars", "help",
});

// Builtins that read or write by a name they are given: called directly with a constant name they
// are followed, handed on as a value they may be called with any name.
constexpr auto kByNameBuiltins = std::to_array<std::string_view>({"getattr", "hasattr"});

// Attributes that reach a frame, a namespace or code whatever object they are read from, besides
// every dunder attribute not listed as harmless below.
constexpr auto kForbiddenAttributes = std::to_array<std::string_view>({
    "FunctionType", "LambdaType", "_current_frames", "_getframe", "_getframemodulename", "ag_frame",
    "cr_frame", "currentframe", "exec_module", "f_back", "f_builtins", "f_globals", "f_locals",
    "getinnerframes", "getouterframes", "gi_frame", "import_module", "modules", "setprofile", "settrace",
    "tb_frame", "tb_next",
});

// Dunder attributes everyday code reads that hand no namespace, frame or code on, in byte order.
constexpr auto kHarmlessDunders = std::to_array<std::string_view>({
    "__aenter__", "__aexit__", "__all__", "__annotations__", "__args__", "__bases__", "__bool__",
    "__call__", "__class__", "__contains__", "__dataclass_fields__", "__doc__", "__enter__", "__eq__",
    "__exit__", "__file__", "__ge__", "__getitem__", "__gt__", "__hash__", "__init__", "__iter__", "__le__",
    "__len__", "__lt__", "__main__", "__members__", "__module__", "__mro__", "__name__", "__ne__", "__new__",
    "__next__", "__origin__", "__parameters__", "__path__", "__qualname__", "__repr__", "__str__",
    "__version__", "__wrapped__",
});

// The standard library import-time code may use: modules (and everything in and below them) and
// single names (and what is read from them) that reach no namespace or frame, call nothing they are
// handed by name and import nothing named by a string. Any other standard-library name makes a file
// not static; a form found to slip through is mended by taking its entry out, never by adding a
// forbidden one. Both lists in byte order.
constexpr auto kHarmlessModules = std::to_array<std::string_view>({
    "abc", "array", "base64", "binascii", "bisect", "bz2", "calendar", "cmath", "collections.abc", "colorsys",
    "copy", "csv", "datetime", "decimal", "difflib", "errno", "fnmatch", "fractions", "glob", "graphlib",
    "gzip", "hashlib", "heapq", "hmac", "html", "io", "ipaddress", "itertools", "json", "keyword", "lzma",
    "math", "ntpath", "numbers", "os.path", "pathlib", "platform", "posixpath", "pprint", "queue", "random",
    "re", "secrets", "shlex", "shutil", "stat", "statistics", "string", "struct", "tempfile", "textwrap",
    "time", "tomllib", "unicodedata", "urllib.parse", "uuid", "weakref", "zipfile", "zlib",
});

// An entry also admits everything below it, so a module belongs here name by name when only part
// of it is harmless: adding a bare `operator` would let `operator.attrgetter` through. The module
// itself stays refused, as `sys` is while `sys.path` is accepted. A new entry goes to its place in
// byte order, where capitals come before the underscore and the underscore before small letters:
// `logging.WARNING` precedes `logging.basicConfig`.
constexpr auto kHarmlessNames = std::to_array<std::string_view>({
    "asyncio.AbstractEventLoop", "asyncio.CancelledError", "asyncio.Event", "asyncio.Future", "asyncio.Lock",
    "asyncio.Queue", "asyncio.Semaphore", "asyncio.TimeoutError", "asyncio.get_event_loop",
    "asyncio.iscoroutinefunction", "asyncio.new_event_loop", "asyncio.run", "asyncio.sleep",
    "collections.ChainMap", "collections.Counter", "collections.OrderedDict", "collections.UserDict",
    "collections.UserList", "collections.UserString", "collections.defaultdict", "collections.deque",
    "collections.namedtuple",
    "contextlib.AbstractAsyncContextManager", "contextlib.AbstractContextManager", "contextlib.AsyncExitStack",
    "contextlib.ExitStack", "contextlib.aclosing", "contextlib.asynccontextmanager", "contextlib.chdir",
    "contextlib.closing", "contextlib.contextmanager", "contextlib.nullcontext", "contextlib.redirect_stderr",
    "contextlib.redirect_stdout", "contextlib.suppress",
    "dataclasses.FrozenInstanceError", "dataclasses.InitVar", "dataclasses.KW_ONLY", "dataclasses.MISSING",
    "dataclasses.asdict", "dataclasses.astuple", "dataclasses.dataclass", "dataclasses.field",
    "dataclasses.fields", "dataclasses.is_dataclass", "dataclasses.replace",
    "enum.Enum", "enum.Flag", "enum.IntEnum", "enum.IntFlag", "enum.ReprEnum", "enum.StrEnum", "enum.auto",
    "enum.unique",
    "functools.cache", "functools.cached_property", "functools.cmp_to_key", "functools.lru_cache",
    "functools.reduce", "functools.singledispatch", "functools.total_ordering", "functools.wraps",
    "importlib.metadata.PackageNotFoundError", "importlib.metadata.version",
    "inspect.cleandoc", "inspect.isasyncgenfunction", "inspect.isclass", "inspect.iscoroutinefunction",
    "inspect.isfunction", "inspect.isgeneratorfunction", "inspect.ismethod",
    "logging.CRITICAL", "logging.DEBUG", "logging.ERROR", "logging.FileHandler", "logging.Filter",
    "logging.Formatter", "logging.Handler", "logging.INFO", "logging.LogRecord", "logging.Logger",
    "logging.LoggerAdapter", "logging.NOTSET", "logging.NullHandler", "logging.StreamHandler",
    "logging.WARNING", "logging.basicConfig", "logging.captureWarnings", "logging.disable",
    "logging.getLevelName", "logging.getLogger",
    "operator.abs", "operator.add", "operator.and_", "operator.concat", "operator.contains", "operator.eq",
    "operator.floordiv", "operator.ge", "operator.gt", "operator.index", "operator.inv", "operator.invert",
    "operator.is_", "operator.is_not", "operator.itemgetter", "operator.le", "operator.lshift", "operator.lt",
    "operator.matmul", "operator.mod", "operator.mul", "operator.ne", "operator.neg", "operator.not_",
    "operator.or_", "operator.pos", "operator.pow", "operator.rshift", "operator.sub", "operator.truediv",
    "operator.truth", "operator.xor",
    "os.PathLike", "os.R_OK", "os.W_OK", "os.X_OK", "os.access", "os.altsep", "os.cpu_count", "os.curdir",
    "os.devnull", "os.environ", "os.extsep", "os.fsdecode", "os.fsencode", "os.fspath", "os.getcwd",
    "os.getenv", "os.getpid", "os.linesep", "os.listdir", "os.makedirs", "os.mkdir", "os.name", "os.pardir",
    "os.path", "os.pathsep", "os.remove", "os.scandir", "os.sep", "os.stat", "os.unlink", "os.urandom",
    "os.walk",
    "sys.argv", "sys.base_prefix", "sys.byteorder", "sys.dont_write_bytecode", "sys.exec_prefix",
    "sys.executable", "sys.flags", "sys.float_info", "sys.getdefaultencoding", "sys.getfilesystemencoding",
    "sys.getrecursionlimit", "sys.getsizeof", "sys.hash_info", "sys.hexversion", "sys.implementation",
    "sys.int_info", "sys.maxsize", "sys.maxunicode", "sys.path", "sys.platform", "sys.prefix",
    "sys.setrecursionlimit", "sys.stderr", "sys.stdin", "sys.stdout", "sys.version", "sys.version_info",
    "sysconfig.get_config_var", "sysconfig.get_platform", "sysconfig.get_python_version",
    "threading.Barrier", "threading.BoundedSemaphore", "threading.Condition", "threading.Event",
    "threading.Lock", "threading.RLock", "threading.Semaphore", "threading.Thread", "threading.Timer",
    "threading.current_thread", "threading.get_ident", "threading.local", "threading.main_thread",
    "types.MappingProxyType", "types.SimpleNamespace",
    "typing.Annotated", "typing.Any", "typing.AnyStr", "typing.AsyncGenerator", "typing.AsyncIterable",
    "typing.AsyncIterator", "typing.Awaitable", "typing.BinaryIO", "typing.Callable", "typing.ClassVar",
    "typing.Collection", "typing.Concatenate", "typing.Container", "typing.ContextManager",
    "typing.Coroutine", "typing.DefaultDict", "typing.Dict", "typing.Final", "typing.FrozenSet",
    "typing.Generator", "typing.Generic", "typing.Hashable", "typing.IO", "typing.Iterable",
    "typing.Iterator", "typing.List", "typing.Literal", "typing.LiteralString", "typing.Mapping",
    "typing.MutableMapping", "typing.MutableSequence", "typing.MutableSet", "typing.NamedTuple",
    "typing.Never", "typing.NewType", "typing.NoReturn", "typing.NotRequired", "typing.Optional",
    "typing.ParamSpec", "typing.Pattern", "typing.Protocol", "typing.Required", "typing.Self",
    "typing.Sequence", "typing.Set", "typing.Sized", "typing.SupportsFloat", "typing.SupportsIndex",
    "typing.SupportsInt", "typing.TYPE_CHECKING", "typing.Text", "typing.TextIO", "typing.Tuple",
    "typing.Type", "typing.TypeAlias", "typing.TypeGuard", "typing.TypeIs", "typing.TypeVar",
    "typing.TypeVarTuple", "typing.TypedDict", "typing.Union", "typing.Unpack", "typing.cast",
    "typing.final", "typing.get_args", "typing.get_origin", "typing.overload", "typing.override",
    "typing.runtime_checkable",
    "unittest.SkipTest", "unittest.TestCase", "unittest.expectedFailure", "unittest.skip",
    "unittest.skipIf", "unittest.skipUnless",
    "warnings.catch_warnings", "warnings.filterwarnings", "warnings.resetwarnings", "warnings.simplefilter",
    "warnings.warn",
});

// Whether `dotted` is an entry of the sorted `entries` or lies below one: the candidates are the
// entries equal to one of its dotted prefixes, each found by a binary search.
template <std::size_t N>
bool below_entry(const std::array<std::string_view, N>& entries, std::string_view dotted) {
    // Tries prefixes from the shortest to the whole path, cutting only at dots, so the entry `re`
    // covers `re.compile` but not `reprlib`. For `sys.version_info.major` against kHarmlessNames,
    // `sys` is not found, then `sys.version_info` is, and the answer is true without trying the
    // full path.
    for (std::size_t end = dotted.find('.'); ; end = dotted.find('.', end + 1)) {
        // On the last round `end` is npos, and substr then yields the whole path, so an undotted
        // name or a complete entry is tested by this same line.
        if (sorted_contains(entries, dotted.substr(0, end))) return true;
        // Has to come after the lookup, or the full path would never be tried, and before the
        // loop's increment, since npos + 1 wraps to 0 and the search would start over.
        if (end == std::string_view::npos) return false;
    }
}

bool is_dunder(std::string_view name) {
    // The length test keeps out names made of two to four underscores, where the opening and
    // closing pairs overlap or nothing stands between them.
    return name.size() > 4 && name.starts_with("__") && name.ends_with("__");
}

}  // namespace

// True for forbidden builtins as well: `eval` is in the table. A caller that needs permission, not
// just recognition, has to ask is_forbidden_builtin too.
bool is_builtin(std::string_view name) { return sorted_contains(kBuiltins, name); }

// False does not mean free use: `getattr` and `hasattr` are not in this table, and only
// is_by_name_builtin singles them out.
bool is_forbidden_builtin(std::string_view name) {
    return std::find(kForbiddenBuiltins.begin(), kForbiddenBuiltins.end(), name) != kForbiddenBuiltins.end();
}

bool is_by_name_builtin(std::string_view name) {
    return std::find(kByNameBuiltins.begin(), kByNameBuiltins.end(), name) != kByNameBuiltins.end();
}

// The default depends on the spelling. An unknown dunder is refused, so `__globals__` is forbidden
// simply because it is not listed as harmless, while an unknown ordinary name is accepted, so
// `f_globals` has to be listed to be forbidden.
bool is_forbidden_attribute(std::string_view name) {
    // Returns for every dunder, so adding one to kForbiddenAttributes has no effect; its status is
    // decided by kHarmlessDunders alone.
    if (is_dunder(name)) return !sorted_contains(kHarmlessDunders, name);
    return std::find(kForbiddenAttributes.begin(), kForbiddenAttributes.end(), name) != kForbiddenAttributes.end();
}

// Splits the text at its dots and stops at the first forbidden part. In `config.f_globals` the dot
// is at 6, `config` passes, the next part starts at 7 and `f_globals` makes the answer true. Parts
// are compared whole, so `modules.txt` counts because of `modules`, while `submodules` does not.
bool names_forbidden_attribute(std::string_view text) {
    // `attrgetter("tb_frame.f_globals")` reads a dotted chain: every part counts.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t dot = text.find('.', start);
        // The length is given apart for the last part, since subtracting `start` from npos would
        // not mean "to the end" by itself. After a trailing dot `start` equals the text's size,
        // which substr accepts and answers with an empty view.
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Empty parts come from an empty text, a leading or trailing dot, or two dots in a row;
        // they name no attribute and are passed over, so an empty text gives false.
        if (!part.empty() && is_forbidden_attribute(part)) return true;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// The tables are alternatives: `os.path.join` passes through the module entry `os.path`,
// `os.getenv` through its own name entry, and `os.system` matches neither and is refused. A bare
// `os` is refused as well, because being the parent of an entry does not count.
bool is_harmless_stdlib_path(std::string_view dotted) {
    return below_entry(kHarmlessModules, dotted) || below_entry(kHarmlessNames, dotted);
}

// Binding follows a different rule from reading. `__name__` may be read, as is_forbidden_attribute
// shows, but not bound; `__slots__` may be bound, yet is refused as an attribute read. Extending
// one list therefore does not extend the other.
bool is_harmless_binding(std::string_view name) {
    // Ordinary names pass here whatever they are, including those with a single leading underscore
    // and those of builtins.
    if (!is_dunder(name)) return true;
    return name == "__all__" || name == "__author__" || name == "__doc__" || name == "__hash__" ||
           name == "__match_args__" || name == "__slots__" || name == "__version__";
}

// Stricter than is_harmless_binding: a body may bind `__version__` or `__slots__` for itself, but
// storing either into an object's attribute is refused.
bool is_harmless_attribute_store(std::string_view name) { return !is_dunder(name) || name == "__doc__"; }

// Narrower than kHarmlessDunders, which holds all of these names and also methods such as
// `__call__` and `__getitem__`. A name added here needs an entry there too, or
// is_forbidden_attribute will still refuse it.
bool is_plain_dunder_data(std::string_view name) {
    return name == "__file__" || name == "__version__" || name == "__name__" || name == "__path__" ||
           name == "__doc__" || name == "__all__" || name == "__qualname__" || name == "__module__";
}

// Covers exactly the tables that reach sorted_contains, directly or through below_entry. A table
// newly searched that way has to be added here, or its order goes unchecked.
bool lists_are_sorted() {
    // A generic lambda, because arrays of different lengths are different types. Equal neighbours
    // count as sorted, so a duplicated entry is not reported.
    auto sorted = [](const auto& a) { return std::is_sorted(a.begin(), a.end()); };
    return sorted(kBuiltins) && sorted(kHarmlessDunders) && sorted(kHarmlessModules) && sorted(kHarmlessNames);
}

}  // namespace vornale::discovery::static_names
