import dataclasses

from vornale._bridge._plugin_config import Cli, CliExtension


@dataclasses.dataclass
class Config:
    depth: int = dataclasses.field(default=1, metadata={"source": Cli("depth")})


vornale_cli_extension = CliExtension(prefix="same", config_type=Config)
