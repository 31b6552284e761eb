"""ToolRegistry and PromptLibrary as a Python user meets them: collecting
built-in and Python tools, what they declare, the refusals of paths and
program names, and prompt overrides set by hand or loaded from a region."""

import os
import pathlib

import pytest

import viduvurar as v
from agent_support import Tool, database


@pytest.fixture
def mem():
    db, m = database()
    yield m
    db.close()


def test_register_replaces_by_name():
    reg = v.ToolRegistry()
    reg.register(Tool("t", description="first"))
    reg.register(Tool("t", description="second"))
    assert reg.names() == ["t"]
    assert reg.specs() == [{"name": "t", "description": "second", "input_schema": {}}]
    assert reg.contains("t") and not reg.contains("T")
    assert reg.permissions("t") == {"network": None, "filesystem": None, "exec": None}
    assert reg.permissions("absent") is None


@pytest.mark.parametrize(
    "attrs,error",
    [
        ({"description": "d"}, AttributeError),
        ({"name": "t"}, AttributeError),
        ({"name": 1, "description": "d"}, TypeError),
        ({"name": "t", "description": None}, TypeError),
        ({"name": "t", "description": "d", "input_schema": {"x": {1, 2}}}, TypeError),
    ],
)
def test_register_refusals_change_nothing(attrs, error):
    reg = v.ToolRegistry()
    with pytest.raises(error):
        reg.register(type("T", (), attrs)())
    assert reg.names() == []


def test_schemas_are_any_json():
    reg = v.ToolRegistry()
    reg.register(Tool("a", input_schema=[1, "x"]))
    assert reg.specs() == [{"name": "a", "description": "a test tool", "input_schema": [1, "x"]}]


def test_file_tools(tmp_path):
    reg = v.ToolRegistry()
    (tmp_path / "sub").mkdir()
    reg.add_file_read([tmp_path, str(tmp_path / "sub")])
    reg.add_file_write([])
    reg.add_list_dir((str(tmp_path),))
    real = os.path.realpath(tmp_path)
    assert sorted(reg.names()) == ["file_read", "file_write", "list_dir"]
    assert reg.permissions("file_read") == {
        "network": None, "filesystem": {"read": [real, real + "/sub"], "write": []}, "exec": None}
    assert reg.permissions("file_write")["filesystem"] == {"read": [], "write": []}
    missing = tmp_path / "missing"
    with pytest.raises(v.OperationalError) as info:
        reg.add_file_read([tmp_path, missing])
    assert str(info.value).startswith(f"tool file_read failed: allowed root ")
    assert str(missing) in str(info.value)
    assert reg.permissions("file_read")["filesystem"]["read"] == [real, real + "/sub"]
    with pytest.raises(TypeError) as info:
        reg.add_list_dir(str(tmp_path))
    assert info.value.__notes__ == ["while processing 'allowed'"]


def test_run_command(tmp_path):
    reg = v.ToolRegistry()
    reg.add_run_command(["git", "git", "ls"], tmp_path, 1500)
    assert reg.permissions("run_command") == {
        "network": None, "filesystem": None,
        "exec": {"programs": ["git", "ls"], "working_dir": os.path.realpath(tmp_path), "timeout_ms": 1500}}
    reg.register(Tool("run_command"))
    assert reg.permissions("run_command")["exec"] is None


@pytest.mark.parametrize(
    "name,shown",
    [("../bin/ls", '"../bin/ls"'), ("l s", '"l s"'), ("run.BAT.", '"run.BAT."'), ("", '""'), ("a\tb", '"a\\tb"')],
)
def test_run_command_refuses_program_names(tmp_path, name, shown):
    reg = v.ToolRegistry()
    with pytest.raises(v.OperationalError) as info:
        reg.add_run_command(["ls", name], str(tmp_path), 0)
    assert str(info.value) == f"tool run_command failed: allowed program {shown} must be a bare basename"
    assert reg.names() == []


def test_run_command_argument_errors(tmp_path):
    reg = v.ToolRegistry()
    for args, note, error in [(("ls", tmp_path, 1), "allowed", TypeError),
                              ((["ls"], 3, 1), "workdir", TypeError),
                              ((["ls"], tmp_path, -1), "timeout_ms", OverflowError)]:
        with pytest.raises(error) as info:
            reg.add_run_command(*args)
        assert info.value.__notes__ == [f"while processing '{note}'"]
    with pytest.raises(v.OperationalError, match="^tool run_command failed: working dir "):
        reg.add_run_command(["ls"], tmp_path / "missing", 1)


def test_memory_tools(mem):
    reg = v.ToolRegistry()
    reg.add_mem_recall(mem, "R")
    reg.add_mem_remember(memory=mem, region="no such region")
    assert sorted(reg.names()) == ["mem_recall", "mem_remember"]
    assert reg.permissions("mem_recall") == {"network": None, "filesystem": None, "exec": None}
    with pytest.raises(TypeError) as info:
        reg.add_mem_recall(object(), "r")
    assert info.value.__notes__ == ["while processing 'memory'"]


def test_prompt_library_set_and_resolve():
    lib = v.PromptLibrary()
    shipped = lib.resolve("planner")
    assert shipped and shipped == v.PromptLibrary().resolve("planner")
    lib.set("planner", 0, "mine")
    assert lib.resolve("planner") == "mine"
    lib.set(id="planner", version=7, text="again")
    assert lib.resolve("planner") == "again"
    with pytest.raises(ValueError) as info:
        lib.set("Planner", 1, "x")
    assert str(info.value) == ("unknown prompt id 'Planner' "
                               "(planner|execute|reflect|constraint_critic|acceptance_critic|proposer)")
    assert not getattr(info.value, "__notes__", None)
    for version, error in [(-1, OverflowError), (2**32, OverflowError), ("1", TypeError)]:
        with pytest.raises(error) as info:
            lib.set("execute", version, "x")
        assert info.value.__notes__ == ["while processing 'version'"]
    assert lib.resolve("planner") == "again"
    assert lib.resolve("execute") == v.PromptLibrary().resolve("execute")


def test_prompt_library_from_region(mem):
    def prompt(text, payload):
        mem.remember("r", {"kind": "prompt", "text": text, "payload": payload})

    prompt("planner v3", {"name": "planner", "version": 3})
    prompt("planner v2", {"name": "planner", "version": 2})
    prompt("execute a", {"name": "execute", "version": 1})
    prompt("execute b", {"name": "execute", "version": 1})
    prompt("reflect fractional", {"name": "reflect", "version": 2.5})
    prompt("reflect string", {"name": "reflect", "version": "2"})
    prompt("capital", {"name": "Planner", "version": 99})
    prompt("not an object", [1, 2])
    lib = v.PromptLibrary.from_region(mem, "r")
    assert lib.resolve("planner") == "planner v3"
    assert lib.resolve("execute") == "execute b"
    # Both reflect versions count as 0: the later atom wins.
    assert lib.resolve("reflect") == "reflect string"
    assert lib.resolve("proposer") == v.PromptLibrary().resolve("proposer")
    with pytest.raises(v.ProgrammingError):
        v.PromptLibrary.from_region(mem, "absent")
    with pytest.raises(TypeError) as info:
        v.PromptLibrary.from_region(object(), "r")
    assert info.value.__notes__ == ["while processing 'memory'"]


def test_set_prompt_library_argument():
    cfg = v.AgentConfig()
    with pytest.raises(TypeError) as info:
        cfg.set_prompt_library(object())
    assert info.value.__notes__ == ["while processing 'library'"]
    cfg.set_prompt_library(v.PromptLibrary())
