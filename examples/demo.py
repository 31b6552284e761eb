"""A first look at viduvurar from Python: an encrypted file database, two related
tables, a few queries, a reopen with the passphrase and a refused wrong one."""

import tempfile
from pathlib import Path

import viduvurar as v

PASSPHRASE = "correct horse battery staple"


def show(title: str, result: "v.QueryResult") -> None:
    print(f"{title}  {result.columns}")
    for row in result.rows:
        print("   ", row)


def main() -> None:
    print(f"viduvurar {v.__version__}")
    # "iot" is the lightest key-derivation profile: quick to open, still Argon2id.
    opts = v.DatabaseOptions(argon2_profile="iot")
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "shop.vdb")

        db = v.connect(path, key=PASSPHRASE, options=opts)
        db.execute("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT)")
        db.execute(
            "CREATE TABLE orders (id INTEGER PRIMARY KEY,"
            " customer INTEGER NOT NULL REFERENCES customers(id),"
            " item TEXT NOT NULL, total REAL NOT NULL)"
        )
        print("tables:", db.tables())

        # Rows written as literals ...
        db.execute("INSERT INTO customers VALUES (1, 'Ada', 'London'), (2, 'Grace', 'New York')")
        # ... and with parameters ($1, $2, ...), here inside one transaction.
        db.execute("BEGIN")
        db.execute("INSERT INTO customers VALUES ($1, $2, $3)", [3, "Edsger", "Nuenen"])
        for order in [(10, 1, "notebook", 12.5), (11, 2, "compiler", 99.0),
                      (12, 1, "difference engine", 1500.0), (13, 3, "pen", 2.25)]:
            db.execute("INSERT INTO orders VALUES ($1, $2, $3, $4)", list(order))
        db.execute("COMMIT")

        # The foreign key refuses an order for a customer that does not exist.
        try:
            db.execute("INSERT INTO orders VALUES (14, 99, 'ghost', 1.0)")
        except v.IntegrityError as e:
            print("refused:", e)

        show("orders over 10, largest first:",
             db.query("SELECT id, customer, item, total FROM orders WHERE total > $1 ORDER BY total DESC", [10]))
        show("customers outside London, by name:",
             db.query("SELECT name, city FROM customers WHERE city <> 'London' ORDER BY name"))
        db.close()

        # Everything above is on disk, encrypted: reopen with the passphrase.
        db = v.connect(path, key=PASSPHRASE, options=opts)
        show("after reopening, Ada's orders:",
             db.query("SELECT item, total FROM orders WHERE customer = 1 ORDER BY id"))
        report = db.integrity_check()
        print("integrity:", {k: report[k] for k in ("ok", "pages_checked", "error_count")})
        db.close()

        try:
            v.connect(path, key="wrong horse", options=opts)
        except v.EncryptionError as e:
            print("wrong passphrase refused:", e)


if __name__ == "__main__":
    main()
