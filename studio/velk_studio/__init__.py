"""velk studio: paint seeds, turn the coarseness and see the regions at once,
in the browser, over the velk module. `velk-studio IMAGE` starts it."""

from .server import close_server, make_server

__all__ = ["make_server", "close_server"]
