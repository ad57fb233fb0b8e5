"""Describes a plugin's configuration type so the core can offer its command-line options.

A plugin sets `vornale_cli_extension = CliExtension(prefix="rec", config_type=RecConfig)` where
`RecConfig` is a dataclass whose fields say where their value may come from:

    @dataclasses.dataclass
    class RecConfig:
        path: str = field(default="rec.json", metadata={"source": Both("where to write", env="REC_PATH")})
        max_retries: int = field(default=3, metadata={"source": Cli("retries", short="r")})
        token: str = field(default="", metadata={"source": Conf()})   # the default source

Conf: configuration file only. Cli: configuration file and command line. Both: also an environment
variable.
"""

from __future__ import annotations

import dataclasses
import typing
from typing import Any


@dataclasses.dataclass(frozen=True, slots=True)
class Conf:
    """Set in `[tool.vornale.plugin_settings.<plugin>]` only."""


@dataclasses.dataclass(frozen=True, slots=True)
class Cli:
    """Also settable as `--{prefix}-{name}`."""

    help: str
    short: str | None = None


@dataclasses.dataclass(frozen=True, slots=True)
class Both:
    """Also settable as `--{prefix}-{name}` and through the environment variable `env`."""

    help: str
    short: str | None = None
    env: str | None = None


@dataclasses.dataclass(frozen=True, slots=True)
class CliExtension:
    prefix: str
    config_type: Any = None


@dataclasses.dataclass(frozen=True, slots=True)
class ConfigField:
    name: str
    source: Any
    python_type: Any
    default: Any


class _NamedType:
    """Stands in for an annotation that does not evaluate: only its name is needed."""

    def __init__(self, name: str) -> None:
        self.__name__ = name


def introspect_config(config_type: Any) -> list[ConfigField]:
    if config_type is None:
        return []
    if not dataclasses.is_dataclass(config_type):
        raise TypeError(f"plugin config_type must be a dataclass, got {config_type!r}")
    try:
        hints = typing.get_type_hints(config_type)
    except Exception:
        hints = {}
    fields = []
    for item in dataclasses.fields(config_type):
        source = item.metadata.get("source", Conf())
        python_type = hints.get(item.name, item.type)
        if isinstance(python_type, str):
            python_type = _NamedType(python_type)
        elif not isinstance(getattr(python_type, "__name__", None), str):
            python_type = _NamedType(str(python_type))
        if item.default is not dataclasses.MISSING:
            default = item.default
        elif item.default_factory is not dataclasses.MISSING:
            default = item.default_factory()
        else:
            default = dataclasses.MISSING
        fields.append(ConfigField(item.name, source, python_type, default))
    return fields
