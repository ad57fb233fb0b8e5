"""A sample plugin: three command-line options, a fixture home and a record of what it was given."""

import dataclasses
import json
import os

from vornale._bridge._plugin_config import Both, Cli, CliExtension


@dataclasses.dataclass
class SampleConfig:
    level: int = dataclasses.field(default=1, metadata={"source": Cli("how deep to go", short="L")})
    fast: bool = dataclasses.field(default=False, metadata={"source": Cli("skip the slow parts")})
    label: str = dataclasses.field(default="", metadata={"source": Both("a label for the run", env="SAMPLE_LABEL")})
    ratio: float = dataclasses.field(default=0.5, metadata={"source": Cli("a fraction")})


vornale_cli_extension = CliExtension(prefix="p", config_type=SampleConfig)


def vornale_activate(settings, cli_values):
    with open(os.path.join(os.getcwd(), "seen.json"), "w", encoding="utf-8") as handle:
        json.dump({"settings": settings, "cli_values": cli_values}, handle, sort_keys=True)


class EventLog:
    """Records the reporter events it receives, one line each."""

    def __init__(self, path):
        self.path = path

    def _write(self, text):
        with open(self.path, "a", encoding="utf-8") as handle:
            handle.write(text + "\n")

    def test_started(self, *, item):
        self._write(f"started {item}")

    def test_completed(self, *, item, outcome, duration_ms):
        self._write(f"completed {item} {outcome}")

    def finish(self, *, collect_errors, interrupted):
        self._write(f"finish {collect_errors} {interrupted}")


def vornale_reporters(settings):
    return [EventLog(os.path.join(os.getcwd(), "events.txt"))]
