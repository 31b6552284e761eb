"""Shared pieces of the agent tests: a database with region "r", and a
scripted Python language model that keeps every request it is sent.

The model answers a request that offers the "submit_plan" tool with one
plan call (the plan given, by default one task); every other request takes
the next item of its list: a str is an answer, a dict a whole response, a
callable is called with the request, an exception instance is raised."""

import viduvurar as v

USAGE = {"input_tokens": 10, "output_tokens": 5}
ONE_TASK = {"goal": {"prompt": "add"}, "tasks": [{"description": "add 2 and 2"}]}


def database():
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    mem.create_region("r", v.MockEmbedder(8))
    return db, mem


def tool_call(name, arguments=None, call_id="c1"):
    return {"id": call_id, "name": name, "arguments": arguments or {}}


class ScriptedModel:
    model_id = "m"

    def __init__(self, answers=("4",), usage=USAGE, plan=ONE_TASK):
        self.answers = list(answers)
        self.usage = usage
        self.plan = plan
        self.requests = []

    def complete(self, request):
        self.requests.append(request)
        if any(t["name"] == "submit_plan" for t in request["tools"]):
            return {"tool_calls": [tool_call("submit_plan", self.plan, "plan")], "usage": self.usage}
        item = self.answers.pop(0) if self.answers else "4"
        if isinstance(item, BaseException):
            raise item
        if callable(item):
            return item(request)
        if isinstance(item, str):
            return {"content": item, "usage": self.usage}
        return item


class Tool:
    """A Python tool whose call returns (or raises) what it is given."""

    def __init__(self, name="t", result="ok", description="a test tool", input_schema=None):
        self.name = name
        self.description = description
        self.input_schema = input_schema
        self.result = result
        self.calls = []

    def call(self, args):
        self.calls.append(args)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result
