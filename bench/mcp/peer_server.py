"""The peer of the MCP benchmarks: a minimal server of the official MCP SDK
(`MCPServer`) over stdio, opening the same kind of database as `vudirozoz-adi`
(a file with its passphrase from REDUVEZ_KEY, Argon2 profile "iot", region
keys) through `viduvurar.connect`, so that both start-ups pay for the same
open.

Without `--tools` it has no tools (the ping benchmark, bench/mcp/run.py). With
`--tools` it attaches the encrypted region "default" with a mock embedder of
the region's dimension and serves four sync tools that call the Python API
directly (bench/mcp/tools.py): mem_remember -> Memory.remember, mem_get ->
fetch_by_ids, mem_fetch -> fetch, mem_recall -> recall (with the server tool's
recall context: the narrative kinds, recency off).

    REDUVEZ_KEY=... python bench/mcp/peer_server.py --db PATH [--tools]
"""

import argparse
import os

import viduvurar
from mcp.server.mcpserver import MCPServer

REGION = "default"
NARRATIVE_KINDS = ("evidence", "fact", "reflection")
AGENT_RECALL = viduvurar.RecallOptions(weights=(0.45, 0.20, 0.0, 0.15))


def hit_dict(hit) -> dict | None:
    if hit is None:
        return None
    return {"id": hit.id, "kind": hit.kind, "text": hit.text, "importance": hit.importance,
            "confidence": hit.confidence, "relevance": hit.relevance, "distance": hit.distance,
            "created_at": hit.created_at, "expires_at": hit.expires_at, "immutable": hit.immutable,
            "payload": hit.payload}


def add_tools(server: MCPServer, memory) -> None:
    @server.tool()
    def mem_remember(text: str, kind: str = "fact") -> dict:
        """Store a memory for later recall."""
        return {"id": memory.remember(REGION, {"kind": kind, "text": text})}

    @server.tool()
    def mem_get(ids: list[int]) -> dict:
        """Fetch atoms by id in request order."""
        hits = memory.fetch_by_ids(REGION, ids)
        return {"results": [{"id": i, "found": h is not None, "atom": hit_dict(h)} for i, h in zip(ids, hits)]}

    @server.tool()
    def mem_fetch(kind: str = "fact", limit: int = 50) -> dict:
        """List stored atoms of a kind in id order."""
        return {"atoms": [hit_dict(h) for h in memory.fetch(REGION, kind, limit=limit)]}

    @server.tool()
    def mem_recall(query: str, k: int = 10) -> dict:
        """Recall the stored memories most relevant to a query."""
        # The same request the server's tool makes: the agents' recall context
        # (narrative kinds, recency off).
        hits = memory.recall(REGION, text=query, k=k, kinds=list(NARRATIVE_KINDS), options=AGENT_RECALL)
        return {"hits": [hit_dict(h) for h in hits]}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", required=True)
    parser.add_argument("--tools", action="store_true")
    args = parser.parse_args()
    db = viduvurar.connect(args.db, key=os.environ["REDUVEZ_KEY"], region_keys=True,
                           options=viduvurar.DatabaseOptions(argon2_profile="iot"))
    server = MCPServer(name="peer", version=viduvurar.__version__)
    if args.tools:
        memory = db.memory()
        dim = memory.region(REGION).dim
        memory.attach_existing_region(REGION, viduvurar.MockEmbedder(dim))
        add_tools(server, memory)
    try:
        server.run("stdio")
    finally:
        db.close()


if __name__ == "__main__":
    main()
