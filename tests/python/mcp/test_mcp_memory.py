"""The memory tools and the atom resource end to end: the console script
under the official SDK client (which checks every successful structured
result against the tool's output schema) and in raw lines."""

import json

import anyio
import pytest
from mcp import Client, MCPError, StdioServerParameters
from mcp.client.stdio import stdio_client

from conftest import M, SERVER, Raw, error, legacy_handshake, server_args, server_env

ORDER = ["mem_recall", "mem_fetch", "mem_get", "mem_edges", "mem_profile", "mem_summarize", "mem_verify",
         "mem_remember", "mem_remember_batch", "mem_update", "mem_link", "mem_unlink", "mem_evolve", "mem_evict",
         "mem_forget"]
DRAFT = "https://json-schema.org/draft/2020-12/schema"


class Tools:
    """Tool calls in raw lines over a legacy connection."""

    def __init__(self, raw: Raw):
        self.raw = raw
        self.next_id = 100

    def answer(self, name, arguments=None, **params):
        self.next_id += 1
        p = {"name": name, **params}
        if arguments is not None:
            p["arguments"] = arguments
        return self.raw.call(self.next_id, "tools/call", p)

    def ok(self, name, arguments=None):
        r = self.answer(name, arguments)
        assert "result" in r and r["result"]["isError"] is False, r
        result = r["result"]
        assert result["content"][0] == {
            "type": "text", "text": json.dumps(result["structuredContent"], separators=(",", ":"),
                                               sort_keys=True, ensure_ascii=False)}
        return result["structuredContent"]

    def err(self, name, arguments=None):
        r = self.answer(name, arguments)
        assert "result" in r, r
        result = r["result"]
        assert result["isError"] is True and "structuredContent" not in result, r
        assert len(result["content"]) == 1 and result["content"][0]["type"] == "text"
        return result["content"][0]["text"]


@pytest.fixture
def tools(legacy):
    return Tools(legacy)


def test_sdk_lists_calls_and_reads(db, tmp_path):
    async def body():
        params = StdioServerParameters(command=str(SERVER), args=server_args(db), env=server_env())
        with open(tmp_path / "err.txt", "w") as errlog:
            async with Client(stdio_client(params, errlog=errlog), mode="legacy", cache=None) as client:
                listed = (await client.list_tools()).tools
                assert [t.name for t in listed] == ORDER
                for t in listed:
                    assert t.input_schema["$schema"] == DRAFT and t.output_schema["$schema"] == DRAFT
                get = listed[2].annotations.model_dump(exclude_none=True, by_alias=True)
                assert {k: v for k, v in get.items() if k.endswith("Hint")} == {
                    "readOnlyHint": True, "idempotentHint": True, "openWorldHint": False}
                evict = listed[13].input_schema
                assert evict["type"] == "object" and len(evict["oneOf"]) == 6
                templates = (await client.list_resource_templates()).resource_templates
                assert [(t.uri_template, t.name, t.mime_type) for t in templates] == [
                    ("memory://atom/{id}", "memory atom", "application/json")]

                # Every success below is checked against its output schema by the SDK.
                ids = []
                for i in range(10):
                    r = await client.call_tool("mem_remember", {"text": f"atom {i}", "payload": {"i": i}})
                    assert not r.is_error
                    ids.append(r.structured_content["id"])
                r = await client.call_tool("mem_remember", {"idempotency_key": "k1", "text": "keyed"})
                again = await client.call_tool("mem_remember", {"idempotency_key": "k1", "text": "keyed"})
                assert again.structured_content == dict(r.structured_content, inserted=False)
                batch = await client.call_tool("mem_remember_batch", {"atoms": [
                    {"idempotency_key": "b1", "text": "one", "kind": "note"},
                    {"idempotency_key": "b2", "text": "two", "expires_at": 2 ** 53 - 1}]})
                assert [x["inserted"] for x in batch.structured_content["results"]] == [True, True]
                page = await client.call_tool("mem_fetch", {"limit": 3})
                assert [a["id"] for a in page.structured_content["atoms"]] == ids[:3]
                assert page.structured_content["next_after_id"] == ids[2]
                assert [c.type for c in page.content] == ["text", "resource_link", "resource_link", "resource_link"]
                got = await client.call_tool("mem_get", {"ids": [ids[3], 999999]})
                assert [x["found"] for x in got.structured_content["results"]] == [True, False]
                summary = await client.call_tool("mem_summarize", {})
                assert summary.structured_content["total"] == 13
                assert [k["kind"] for k in summary.structured_content["kinds"]] == ["fact", "note"]

                read = await client.read_resource(f"memory://atom/{ids[3]}")
                atom = json.loads(read.contents[0].text)
                assert atom == got.structured_content["results"][0]["atom"]
                assert atom["payload"] == {"i": 3} and atom["relevance"] is None

                refused = await client.call_tool("mem_remember", {"text": "x", "tags": 1})
                assert refused.is_error and refused.content[0].text == "unknown field `tags`"
                with pytest.raises(MCPError) as caught:
                    await client.read_resource("memory://atom/0")
                assert (caught.value.error.code, caught.value.error.message) == (-32002, "no atom with id 0")

    anyio.run(body)


def test_raw_listing_writes_numbers_as_sent(legacy):
    legacy.request(1, "tools/list")
    line = legacy.read_line()
    assert line is not None
    assert b'"minimum":-3.4028235e+38' in line and b'"maximum":3.4028235e+38' in line
    tools = json.loads(line)["result"]["tools"]
    for t in tools:
        assert list(t) == ["annotations", "description", "inputSchema", "name", "outputSchema"]


def test_writes(tools):
    first = tools.ok("mem_remember", {"text": "hello"})
    assert list(first) == ["id", "inserted", "status"] and first["inserted"] and first["status"] == "stored"
    assert len(tools.answer("mem_remember", {"text": "hello"})["result"]["content"]) == 1
    k = tools.ok("mem_remember", {"text": "k", "idempotency_key": "k1"})
    assert tools.ok("mem_remember", {"text": "k", "idempotency_key": "k1"}) == dict(k, inserted=False)
    assert tools.err("mem_remember", {"text": "k", "idempotency_key": "k1", "importance": 0.5}) == (
        f"idempotency key is already bound to atom {k['id']} with a different request")
    cases = [
        ({"text": "x", "tags": 1}, "unknown field `tags`"),
        ({"text": 5}, "invalid type: integer `5`, expected a string"),
        ({"text": "x", "immutable": 1.5}, "invalid type: floating point `1.5`, expected a boolean"),
        ({"text": "  "}, "text must not be empty"),
        ({"text": "x", "evidence": {"a": 1}}, "evidence requires at least one source atom"),
        ({"text": "x", "sources": [3, 3]}, "atom ids must not contain duplicates"),
    ]
    for arguments, message in cases:
        assert tools.err("mem_remember", arguments) == message, arguments

    entries = [{"idempotency_key": f"k{i}", "text": "t"} for i in range(1001)]
    assert tools.err("mem_remember_batch", {"atoms": entries}) == "atoms must contain between 1 and 1000 entries"
    assert tools.err("mem_remember_batch", {"atoms": [{"idempotency_key": "a", "text": "1"},
                                                      {"idempotency_key": "a", "text": "2"}]}) == (
        "idempotency_key values must be distinct within a batch")
    before = tools.ok("mem_summarize")["total"]
    assert tools.err("mem_remember_batch", {"atoms": [{"idempotency_key": "a", "text": "1"},
                                                      {"idempotency_key": "b", "text": "2", "confidence": 2}]}) == (
        "confidence must be finite and between 0 and 1")
    assert tools.ok("mem_summarize")["total"] == before
    good = {"atoms": [{"idempotency_key": "g1", "text": "1"}, {"idempotency_key": "g2", "text": "2"}]}
    stored = tools.ok("mem_remember_batch", good)["results"]
    assert tools.ok("mem_remember_batch", good)["results"] == [dict(r, inserted=False) for r in stored]


def test_reads_and_the_atom_resource(tools):
    raw = tools.raw
    a = [tools.ok("mem_remember", {"text": f"a{i}"})["id"] for i in range(1, 11)]
    page = tools.ok("mem_fetch", {"limit": 3})
    assert [x["id"] for x in page["atoms"]] == a[:3] and page["next_after_id"] == a[2]
    page = tools.ok("mem_fetch", {"limit": 3, "newest": True})
    assert [x["id"] for x in page["atoms"]] == a[7:] and page["next_after_id"] is None
    assert tools.err("mem_fetch", {"limit": None}) == "invalid type: null, expected a JSON number"
    assert tools.ok("mem_fetch", {"kind": "x' OR 'a'='a"})["atoms"] == []

    m1, m2 = a[-1] + 1000, a[-1] + 2000
    r = tools.answer("mem_get", {"ids": [m1, a[2], m2]})["result"]
    assert [x["found"] for x in r["structuredContent"]["results"]] == [False, True, False]
    assert r["content"][1:] == [{"mimeType": "application/json", "name": f"atom {a[2]}", "type": "resource_link",
                                 "uri": f"memory://atom/{a[2]}"}]
    assert tools.err("mem_get", {"ids": ["1"]}) == 'invalid type: string "1", expected a JSON number'

    uri = "memory://atom/00" + str(a[2])
    read = raw.call(1, "resources/read", {"uri": uri})["result"]["contents"]
    assert len(read) == 1 and read[0]["uri"] == uri and read[0]["mimeType"] == "application/json"
    atom = json.loads(read[0]["text"])
    assert atom["id"] == a[2] and atom["relevance"] is None and atom["distance"] is None
    assert atom["graph_depth"] is None
    assert raw.call(2, "resources/read", {"uri": "memory://atom/0"}) == error(2, -32002, "no atom with id 0")
    assert raw.call(4, "resources/read", {"uri": "Memory://atom/1"}) == error(
        4, -32602, "no resource handles uri: Memory://atom/1")

    assert tools.answer("mem_get", [])["error"] == {"code": -32602, "message": "tools/call arguments must be an object"}
    assert tools.answer("MEM_RECALL", {})["error"] == {"code": -32602, "message": "unknown tool: MEM_RECALL"}


def test_modern_resource_errors(raw):
    assert raw.call(3, "resources/read", {"uri": "memory://atom/0", "_meta": M}) == error(
        3, -32602, "no atom with id 0", {"uri": "memory://atom/0"})
    assert raw.call(4, "resources/read", {"uri": "memory://atom/x", "_meta": M}) == error(
        4, -32602, "invalid atom id in uri: memory://atom/x", {"uri": "memory://atom/x"})


def test_summarize_pages_and_counts_after_since(tools):
    for kind in ["k3", "k1", "k2"]:
        tools.ok("mem_remember", {"text": "t", "kind": kind, "created_at": 5000})
    first = tools.ok("mem_summarize", {"limit": 2})
    assert [k["kind"] for k in first["kinds"]] == ["k1", "k2"] and first["next_after_kind"] == "k2"
    second = tools.ok("mem_summarize", {"limit": 2, "after_kind": "k2"})
    assert [k["kind"] for k in second["kinds"]] == ["k3"] and second["next_after_kind"] is None
    assert first["total"] == second["total"] == 3
    assert tools.ok("mem_summarize", {"since_micros": 5000})["total"] == 0


def test_region_boundary(db):
    """Atoms of another region of the same file name nothing for this server."""
    other = Raw(db, "--region", "other")
    try:
        legacy_handshake(other)
        x = Tools(other).ok("mem_remember", {"text": "other region"})["id"]
    finally:
        assert other.close() == 0
    raw = Raw(db)
    try:
        legacy_handshake(raw)
        tools = Tools(raw)
        assert tools.ok("mem_get", {"ids": [x]})["results"] == [{"atom": None, "found": False, "requested_id": x}]
        assert tools.ok("mem_fetch")["atoms"] == []
        assert tools.err("mem_remember", {"text": "t", "sources": [x]}) == f"atom {x} is not live in region 'default'"
        assert raw.call(1, "resources/read", {"uri": f"memory://atom/{x}"}) == error(1, -32002, f"no atom with id {x}")
        assert tools.ok("mem_verify", {"ids": [x]})["attestations"][0]["verdict"] == "missing"
        assert tools.err("mem_update", {"id": x, "payload": 1}) == f"atom {x} is not live and mutable in region 'default'"
        assert tools.ok("mem_forget", {"ids": [x]})["rowsDeleted"] == 0
        assert tools.answer("mem_forget", {"ids": [x], "cascade_dependents": True})["error"] == {
            "code": -32603, "message": "internal server error"}
    finally:
        assert raw.close() == 0
    assert (f"vudirozoz-adi: internal tool failure: cascade root {x} belongs to region 'other', not 'default'"
            in raw.stderr_lines())
    other = Raw(db, "--region", "other")
    try:
        legacy_handshake(other)
        assert Tools(other).ok("mem_get", {"ids": [x]})["results"][0]["found"] is True
    finally:
        assert other.close() == 0


def test_an_atom_over_the_read_limit(tools):
    small = tools.ok("mem_remember", {"text": "small"})["id"]
    big = tools.ok("mem_remember", {"text": "word " * 1_200_000})["id"]
    message = tools.err("mem_get", {"ids": [big]})
    assert message.startswith("memory read limit exceeded: item is ") and "per-item limit is 5242880 bytes" in message
    # The big atom stays out of the way of the others: only requested atoms are read.
    later = tools.ok("mem_remember", {"text": "later"})["id"]
    results = tools.ok("mem_get", {"ids": [later, small]})["results"]
    assert [(r["found"], r["atom"]["text"]) for r in results] == [(True, "later"), (True, "small")]
    assert tools.raw.call(9, "resources/read", {"uri": f"memory://atom/{small}"})["result"]["contents"][0][
        "uri"] == f"memory://atom/{small}"


def test_a_result_over_the_frame_limit(tools):
    quoted = tools.ok("mem_remember", {"text": 'a"' * 1_500_000})["id"]
    assert tools.answer("mem_get", {"ids": [quoted]})["error"] == {
        "code": -32603, "message": "response exceeds stdio frame limit",
        "data": {"hint": "narrow the query or lower its limit", "maxFrameBytes": 10485760}}
    assert tools.raw.call(9, "ping") == {"id": 9, "jsonrpc": "2.0", "result": {}}


def test_evict_by_policy(tools):
    assert tools.err("mem_evict", {"policy": 3}) == "invalid type: number, expected variant identifier"
    assert tools.err("mem_evict", {"policy": "STALE"}) == (
        "unknown variant `STALE`, expected one of `stale`, `lru`, `expired`, `low_importance`, `purge_region`, "
        "`predicate_match`")
    assert tools.ok("mem_evict", {"policy": "expired"}) == {"removed": 0}
    ids = [tools.ok("mem_remember", {"text": f"atom {i}"})["id"] for i in range(7)]
    frozen = tools.ok("mem_remember", {"text": "frozen", "immutable": True})["id"]
    assert tools.ok("mem_evict", {"policy": "lru", "keep_fraction": 1}) == {"removed": 0}
    assert tools.ok("mem_evict", {"policy": "lru", "keep_fraction": 0.5}) == {"removed": 3}
    left = [a["id"] for a in tools.ok("mem_fetch")["atoms"]]
    assert len(left) == 5 and frozen in left and set(left) <= set(ids) | {frozen}
    tools.ok("mem_remember", {"text": "tagged", "payload": {"k": "v", "n": 1}})
    tools.ok("mem_remember", {"text": "kept", "payload": {"k": "v"}, "immutable": True})
    assert tools.ok("mem_evict", {"policy": "predicate_match", "predicate": {"k": "v"}}) == {"removed": 1}
    assert tools.err("mem_evict", {"policy": "purge_region", "confirm_region": "default"}) == (
        "purge_region is disabled; restart with --allow-protected-memory-erasure")
    assert len(tools.ok("mem_fetch")["atoms"]) == 6


def test_purge_region_empties_only_the_served_region(db):
    """With the opt-in, purge_region takes every atom of "default", immutable ones included, and none of
    another region of the same file filled through Python."""
    import viduvurar as v

    from conftest import KEY

    raw = Raw(db, "--allow-protected-memory-erasure")
    try:
        legacy_handshake(raw)
        tools = Tools(raw)
        mine = [tools.ok("mem_remember", {"text": t, "immutable": t == "frozen"})["id"] for t in ("a", "b", "frozen")]
    finally:
        assert raw.close() == 0
    def from_python(work):
        d = v.connect(str(db), key=KEY, region_keys=True, options=v.DatabaseOptions(argon2_profile="iot"))
        try:
            return work(d.memory())  # the Memory goes with this call: it keeps the file open while it lives
        finally:
            d.close()

    def fill_other(m):
        m.create_encrypted_region("other", v.MockEmbedder(256))
        return m.remember_batch("other", [{"kind": "fact", "text": t} for t in ("x", "y")])

    theirs = from_python(fill_other)
    raw = Raw(db, "--allow-protected-memory-erasure")
    try:
        legacy_handshake(raw)
        tools = Tools(raw)
        assert tools.err("mem_evict", {"policy": "purge_region", "confirm_region": "DEFAULT"}) == (
            "confirm_region must exactly equal 'default'")
        assert tools.ok("mem_evict", {"policy": "purge_region", "confirm_region": "default"}) == {"removed": 3}
        assert tools.ok("mem_fetch")["atoms"] == []
        assert [r["found"] for r in tools.ok("mem_get", {"ids": mine + theirs})["results"]] == [False] * 5
        assert tools.ok("mem_evict", {"policy": "purge_region", "confirm_region": "default"}) == {"removed": 0}
    finally:
        assert raw.close() == 0
    def other_unchanged(m):
        m.attach_existing_region("other", v.MockEmbedder(256))
        assert [h.id for h in m.fetch("other", "fact")] == theirs
        assert {a.verdict for a in m.verify("other", theirs)} == {"authentic"}
        assert m.region("default") is not None

    from_python(other_unchanged)


def test_graph_tools(tools):
    a, b, c = (tools.ok("mem_remember", {"text": t})["id"] for t in ("alpha one", "alpha two", "gamma"))
    assert tools.ok("mem_link", {"src": a, "dst": b, "kind": "causes"}) == {"status": "linked"}
    assert tools.ok("mem_link", {"src": a, "dst": b, "kind": "causes"}) == {"status": "linked"}
    assert len(tools.ok("mem_edges")["edges"]) == 1
    tools.ok("mem_link", {"src": a, "dst": b, "kind": "depends_on"})
    tools.ok("mem_link", {"src": b, "dst": c, "kind": "depends_on"})
    assert tools.err("mem_link", {"src": c, "dst": a, "kind": "depends_on"}) == f"link {c}->{a} would create a cycle"
    assert tools.err("mem_link", {"src": a, "dst": b, "kind": "Causes"}) == "unknown edge kind 'Causes'"
    tools.ok("mem_link", {"src": a, "dst": b, "kind": "supersedes"})
    seen, args = [], {"limit": 1}
    while True:
        page = tools.ok("mem_edges", args)
        seen += [(e["src"], e["kind"], e["dst"]) for e in page["edges"]]
        if page["next_after"] is None:
            break
        args = {"limit": 1, "after": page["next_after"]}
    assert len(seen) == len(set(seen)) == 4
    assert seen.index((a, "causes", b)) < seen.index((a, "supersedes", b))
    assert tools.err("mem_edges", {"after": [1, 2]}) == "invalid length 2, expected struct EdgeCursorArgs with 3 elements"
    assert tools.ok("mem_unlink", {"src": a, "dst": b, "kind": "causes"}) == {"removed": True}
    assert tools.ok("mem_unlink", {"src": a, "dst": b, "kind": "causes"}) == {"removed": False}
    evolved = tools.ok("mem_evolve", {"atom_id": a, "max_distance": 0.5, "neighbors": 0})
    assert evolved["links_added"] == 0 and isinstance(evolved["importance"], float)


def test_recall_family(tools):
    a = tools.ok("mem_remember", {"text": "hello world"})["id"]
    b = tools.ok("mem_remember", {"text": "hello again", "sources": [a]})["id"]
    note = tools.ok("mem_remember", {"text": "hello note", "kind": "note"})["id"]
    r = tools.answer("mem_recall", {"query": "hello", "provenance": True})["result"]
    hits = r["structuredContent"]["hits"]
    assert sorted(h["id"] for h in hits) == [a, b]
    assert all(len(h) == 13 for h in hits)  # the twelve members and derived_from
    assert {h["id"]: h["derived_from"] for h in hits} == {a: [], b: [a]}
    assert [c["uri"] for c in r["content"][1:]] == [f"memory://atom/{h['id']}" for h in hits]
    plain = tools.ok("mem_recall", {"query": "hello"})["hits"]
    assert all(len(h) == 12 for h in plain)
    assert [h["id"] for h in tools.ok("mem_recall", {"query": "hello", "kinds": ["note"]})["hits"]] == [note]
    assert tools.err("mem_recall", {"query": "hello", "k": 0}) == "k must be between 1 and 100"
    profile = tools.ok("mem_profile", {"query": "hello", "k": 3})
    assert len(profile["atoms"]) >= 2 and profile["edges_truncated"] is False
    assert {(e["src"], e["kind"], e["dst"]) for e in profile["edges"]} == {(b, "derived_from", a)}


def test_encrypted_texts_never_reach_output_or_files(db):
    """Remembered text on an encrypted region shows on no output stream and in no file beside the database."""
    marker = "zq-marker-7741-plainly-visible"
    raw = Raw(db)
    try:
        legacy_handshake(raw)
        tools = Tools(raw)
        a = tools.ok("mem_remember", {"text": f"{marker} one", "payload": {"note": marker}})["id"]
        tools.ok("mem_remember_batch", {"atoms": [{"idempotency_key": marker, "text": f"{marker} two"}]})
        assert tools.ok("mem_get", {"ids": [a]})["results"][0]["atom"]["text"] == f"{marker} one"
    finally:
        assert raw.close() == 0
    assert marker.encode() not in raw.stderr_data
    for path in db.parent.rglob("*"):
        if path.is_file():
            assert marker.encode() not in path.read_bytes(), path


def test_update_verify_and_forget_on_an_encrypted_region(tools):
    a, b = (tools.ok("mem_remember", {"text": t, "payload": 1})["id"] for t in ("one", "two"))
    assert tools.ok("mem_update", {"id": a, "payload": {"v": 2}}) == {"changed": True, "id": a}
    assert tools.ok("mem_update", {"id": a, "payload": {"v": 2}}) == {"changed": False, "id": a}
    attestation = tools.ok("mem_verify", {"ids": [a]})["attestations"][0]
    assert attestation["verdict"] == "authentic" and isinstance(attestation["keySlot"], int)
    hits = tools.ok("mem_recall", {"query": "one", "attest": True})["hits"]
    assert hits and all(h["attestation"]["verdict"] == "authentic" and isinstance(h["attestation"]["keySlot"], int)
                        for h in hits)
    frozen = tools.ok("mem_remember", {"text": "frozen", "immutable": True})["id"]
    assert tools.err("mem_update", {"id": frozen, "payload": 1}) == (
        f"atom {frozen} is not live and mutable in region 'default'")
    receipt = tools.ok("mem_forget", {"ids": [a, b, frozen]})
    assert receipt["cryptographicErasure"] is True and receipt["algorithm"] == "AES-256-KW(RFC3394)"
    assert receipt["wrappedKeySize"] == 40 and receipt["erasedCount"] == 2 == len(receipt["slotsErased"])
    assert receipt["fsync"] is True and receipt["readbackConfirmed"] is True
    assert receipt["immutableSkipped"] == [frozen] and receipt["rowsDeleted"] == 2
    assert tools.ok("mem_verify", {"ids": [a]})["attestations"][0]["verdict"] != "authentic"
    assert tools.err("mem_forget", {"ids": [frozen], "force": True, "confirm_region": "default"}) == (
        "force is disabled; restart with --allow-protected-memory-erasure")


def test_forced_forget_on_a_plaintext_region(db):
    raw = Raw(db, "--region-mode", "plaintext", "--allow-protected-memory-erasure")
    try:
        legacy_handshake(raw)
        tools = Tools(raw)
        a = tools.ok("mem_remember", {"text": "a"})["id"]
        frozen = tools.ok("mem_remember", {"text": "frozen", "immutable": True})["id"]
        receipt = tools.ok("mem_forget", {"ids": [a]})
        assert (receipt["cryptographicErasure"], receipt["algorithm"], receipt["wrappedKeySize"],
                receipt["erasedCount"], receipt["rowsDeleted"]) == (False, "", 0, 0, 1)
        assert tools.err("mem_forget", {"ids": [frozen], "force": True, "confirm_region": "DEFAULT"}) == (
            "confirm_region must exactly equal 'default'")
        forced = tools.ok("mem_forget", {"ids": [frozen], "force": True, "confirm_region": "default"})
        assert forced["rowsDeleted"] == 1 and forced["immutableSkipped"] == []
        assert tools.ok("mem_fetch")["atoms"] == []
    finally:
        assert raw.close() == 0
