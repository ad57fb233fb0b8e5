from vornale._bridge._plugin_config import CliExtension


class NotADataclass:
    pass


vornale_cli_extension = CliExtension(prefix="b", config_type=NotADataclass)
