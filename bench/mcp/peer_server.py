"""The peer of the MCP benchmark: a minimal server of the official MCP SDK
(`MCPServer`, no tools) over stdio, opening the same kind of database as
`vudirozoz-adi` (a file with its passphrase from REDUVEZ_KEY, Argon2 profile
"iot", region keys) through `viduvurar.connect`, so that both start-ups pay
for the same open.

    REDUVEZ_KEY=... python bench/mcp/peer_server.py --db PATH
"""

import argparse
import os

import viduvurar
from mcp.server.mcpserver import MCPServer


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", required=True)
    args = parser.parse_args()
    db = viduvurar.connect(args.db, key=os.environ["REDUVEZ_KEY"], region_keys=True,
                           options=viduvurar.DatabaseOptions(argon2_profile="iot"))
    server = MCPServer(name="peer", version=viduvurar.__version__)
    try:
        server.run("stdio")
    finally:
        db.close()


if __name__ == "__main__":
    main()
