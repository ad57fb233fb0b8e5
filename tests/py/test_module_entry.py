"""The extension module's start-up and its four Python-visible functions."""

import subprocess
import sys

import pytest

import _vornale


def test_functions_registered_in_order():
    names = [n for n in vars(_vornale) if n in {"run", "rewrite_asserts", "builtin_markers", "trace"}]
    assert names == ["run", "rewrite_asserts", "builtin_markers", "trace"]


def test_builtin_markers_is_a_fresh_list_each_call():
    first = _vornale.builtin_markers()
    assert first == ["skip", "xfail", "timeout", "inprocess"]
    first.append("changed")
    assert _vornale.builtin_markers() == ["skip", "xfail", "timeout", "inprocess"]


@pytest.mark.parametrize("bad", ["run", ["ok", 3], 5, None])
def test_run_refuses_non_text_lists(bad):
    with pytest.raises(TypeError, match="args"):
        _vornale.run(bad)


def test_signatures_and_docstrings():
    assert _vornale.run.__text_signature__ == "(args)"
    assert _vornale.rewrite_asserts.__text_signature__ == "(source, filename)"
    assert _vornale.builtin_markers.__text_signature__ == "()"
    assert _vornale.trace.__text_signature__ == "(level, module, message)"
    assert _vornale.run.__doc__ is None
    assert _vornale.trace.__doc__ == (
        "Emit a tracing event from Python bridge code.\n\n"
        "Called directly by Python for developer-level traces on the serial path.\n"
        'Worker subprocesses use LDJSON `{"type": "trace"}` instead.'
    )


def test_internal_error_type_escapes_exception_handlers():
    assert _vornale.InternalError.__bases__ == (BaseException,)


def test_keyword_arguments_and_type_errors():
    _vornale.trace(level="debug", module="m", message="x")
    with pytest.raises(TypeError, match=r"^trace\(\) argument 1 must be str, not int$"):
        _vornale.trace(1, "m", "x")
    with pytest.raises(TypeError):
        _vornale.trace("debug", "m")


def _stderr_of(code: str, env: dict[str, str], child_env) -> str:
    base = child_env({"NO_COLOR": "1"})
    base.update(env)
    return subprocess.run([sys.executable, "-c", code], env=base, capture_output=True, text=True).stderr


@pytest.mark.parametrize(
    ("env", "level", "shown"),
    [
        ({}, "error", True),
        ({}, "warn", False),
        ({}, "WARN", False),
        ({"SPDLOG_LEVEL": "not a level!"}, "warn", False),
        ({"SPDLOG_LEVEL": "trace"}, "WARN", True),
        ({"SPDLOG_LEVEL": "info"}, "info", True),
        ({"SPDLOG_LEVEL": "info"}, "debug", False),
        ({"SPDLOG_LEVEL": "_vornale=debug"}, "debug", True),
        ({"SPDLOG_LEVEL": "_vornale::pipeline=debug"}, "debug", False),
    ],
)
def test_trace_respects_the_log_filter(env, level, shown, child_env):
    err = _stderr_of(f"import _vornale; _vornale.trace({level!r}, 'my.module', 'hello there')", env, child_env)
    assert ("hello there" in err) is shown
    if shown:
        assert "_vornale" in err and "python_module=my.module" in err and "\x1b[" not in err


def test_log_lines_on_a_pipe_carry_no_colour(child_env):
    # Standard error is a pipe here, as in a CI log; on a terminal the level is coloured (see the
    # terminal reporter's tests).
    err = _stderr_of("import _vornale; _vornale.trace('error', 'm', 'x')", {"NO_COLOR": ""}, child_env)
    assert "ERROR _vornale: x python_module=m" in err, err
    assert "\x1b[" not in err, err


def test_second_interpreter_gets_working_functions(child_env):
    code = (
        "from concurrent import interpreters\n"
        "import _vornale\n"
        "interp = interpreters.create()\n"
        "interp.exec('import _vornale; assert _vornale.builtin_markers()[0] == \"skip\"; _vornale.trace(\"error\", \"m\", \"from-sub\")')\n"
        "interp.close()\n"
    )
    err = _stderr_of(code, {}, child_env)
    assert err.count("from-sub python_module=m") == 1, err


def test_undecodable_argument_is_a_usage_error_not_an_exception(tmp_path, child_env):
    # A file name that is not valid UTF-8 arrives as a lone surrogate in sys.argv.
    code = "import _vornale, sys; sys.exit(_vornale.run(['run', '\\udcff']))"
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          env=child_env())
    assert done.returncode == 4, done.stderr
    assert "invalid UTF-8 was detected in one or more arguments" in done.stderr
