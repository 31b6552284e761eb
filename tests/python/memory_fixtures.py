"""The databases the memory tests start from: an in-memory one (`db`) and
its Memory (`m`), and a file database with region keys (`file_db`, its
path and the open database)."""
import pytest

import viduvurar as v

IOT = dict(argon2_profile="iot")


def opts():
    return v.DatabaseOptions(**IOT)


@pytest.fixture
def db():
    d = v.connect(None, key="k", options=opts())
    yield d
    d.close()


@pytest.fixture
def m(db):
    return db.memory()


@pytest.fixture
def file_db(tmp_path):
    path = str(tmp_path / "m.db")
    d = v.connect(path, key="k", region_keys=True, options=opts())
    yield path, d
    d.close()
