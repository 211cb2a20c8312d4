"""The test services' PostgreSQL cluster: fresh databases and statements run on them."""

import os

from zevodavu_test import SOURCE_DIR


def test_cluster():
    port = os.environ.get("ZEVODAVU_TEST_PGPORT")
    if not port:
        raise AssertionError("no test database: run `tools/test-services start STATE && "
                             "source STATE/env` first (scripts/test does this)")
    return {"host": "127.0.0.1", "port": port, "user": "postgres",
            "password": os.environ.get("ZEVODAVU_TEST_PGPASSWORD", ""), "sslmode": "disable"}


def connect(db, dbname=None):
    import psycopg2
    return psycopg2.connect(host=db["host"], port=db["port"], user=db["user"],
                            password=db["password"], dbname=dbname or db["dbname"])


def fresh_database(db, name, schema_file="schema.sql"):
    """Drops and re-creates database `name` with `schema_file` (a path in the source
    tree) applied; returns its settings."""
    admin = connect(db, "postgres")
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        cur.execute(f'CREATE DATABASE "{name}"')
    admin.close()
    db = dict(db, dbname=name)
    conn = connect(db)
    conn.autocommit = True
    with conn.cursor() as cur, open(os.path.join(SOURCE_DIR, schema_file)) as f:
        cur.execute(f.read())
    conn.close()
    return db


def query(db, sql, *params):
    """The rows of one statement, in a transaction left uncommitted."""
    return _run(db, sql, params, autocommit=False)


def execute(db, sql, *params):
    """Runs a statement that changes rows, committed; the rows it returns."""
    return _run(db, sql, params, autocommit=True)


def _run(db, sql, params, autocommit):
    conn = connect(db)
    conn.autocommit = autocommit
    try:
        with conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall()
    finally:
        conn.close()
