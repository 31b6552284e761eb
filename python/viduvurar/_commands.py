"""The console scripts: `viduvurar` runs the SQL shell, `vudirozoz-adi` the MCP server."""

import sys

from ._core import cli_main, mcp_main


def shell() -> int:
    """`viduvurar [OPTIONS] <DATABASE> [SQL]`: the interactive SQL shell."""
    return cli_main(sys.argv)


def mcp() -> int:
    """`vudirozoz-adi --db PATH --embedder NAME ...`: the MCP server over stdio."""
    return mcp_main(sys.argv[1:])
