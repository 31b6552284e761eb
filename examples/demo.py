"""A tour of viduvurar from Python: what the module offers today."""

import tempfile
from pathlib import Path

import viduvurar as v


def main() -> None:
    print(f"viduvurar {v.__version__}")
    print("exported names:", ", ".join(v.__all__))
    opts = v.DatabaseOptions(argon2_profile="iot")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "shop.vdb"
        db = v.connect(str(path), key="correct horse", options=opts)
        db.execute("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL)")
        db.execute("BEGIN")
        db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id), total REAL)")
        db.execute("SAVEPOINT before_scratch")
        db.execute("CREATE TABLE scratch (id INTEGER PRIMARY KEY)")
        db.execute("ROLLBACK TO SAVEPOINT before_scratch")
        db.execute("COMMIT")
        print("tables:", db.tables())
        try:
            db.query("SELECT * FROM customers")
        except v.NotSupportedError as e:
            print("not yet:", e)
        report = db.integrity_check()
        print("integrity:", {k: report[k] for k in ("ok", "pages_checked", "error_count")})
        db.close()

        db = v.connect(str(path), key="correct horse")
        print("after reopening:", db.tables())
        db.close()
        try:
            v.connect(str(path), key="wrong horse")
        except v.EncryptionError as e:
            print("wrong passphrase refused:", e)


if __name__ == "__main__":
    main()
