"""The server under the official MCP SDK client, in both connection styles,
and raw "initialize" answers for older protocol versions."""

import anyio
import pytest
from mcp import Client, MCPError, StdioServerParameters
from mcp.client.stdio import stdio_client

from conftest import INIT_PARAMS, INSTRUCTIONS, SERVER, Raw, server_args, server_env

LIST_META = {"io.modelcontextprotocol/serverInfo": {"name": "rorezov-ava", "version": "2.7.0"}}


def sdk_client(db, errlog, mode):
    params = StdioServerParameters(command=str(SERVER), args=server_args(db), env=server_env())
    return Client(stdio_client(params, errlog=errlog), mode=mode, cache=None)


def run(coro_fn, *args):
    return anyio.run(coro_fn, *args)


def test_legacy_sdk_client(db, tmp_path):
    async def body():
        with open(tmp_path / "err.txt", "w") as errlog:
            async with sdk_client(db, errlog, "legacy") as client:
                assert client.protocol_version == "2025-11-25"
                assert (client.server_info.name, client.server_info.version) == ("rorezov-ava", "2.7.0")
                await client.send_ping()
                assert (await client.list_resources()).resources == []
                # Ten requests in flight at once all come back.
                results = [None] * 10

                async def one(i):
                    results[i] = await client.list_resources()

                async with anyio.create_task_group() as tg:
                    for i in range(10):
                        tg.start_soon(one, i)
                assert all(r is not None and r.resources == [] for r in results)

    run(body)


def test_modern_sdk_client(db, tmp_path):
    async def body():
        with open(tmp_path / "err.txt", "w") as errlog:
            async with sdk_client(db, errlog, "auto") as client:
                assert client.protocol_version == "2026-07-28"
                assert client.instructions == INSTRUCTIONS
                listed = await client.list_resources()
                assert listed.resources == [] and listed.meta == LIST_META
                with pytest.raises(MCPError) as caught:
                    await client.send_ping()
                assert caught.value.error.code == -32601
                assert caught.value.error.message == "method not found: ping"

    run(body)


def test_raw_initialize_versions(raw):
    answer = raw.call(1, "initialize", dict(INIT_PARAMS, protocolVersion="2025-06-18"))
    assert answer["result"]["protocolVersion"] == "2025-06-18"


def test_raw_initialize_for_an_older_version(db):
    r = Raw(db)
    try:
        r.send(
            '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
            '"capabilities":{},"clientInfo":{"name":"t","version":"1"}}}'
        )
        assert r.read_line() == (
            b'{"id":1,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},'
            b'"protocolVersion":"2025-11-25","serverInfo":{"name":"rorezov-ava","version":"2.7.0"}}}\n'
        )
    finally:
        assert r.close() == 0
