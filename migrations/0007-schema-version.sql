-- The migrations a database has had, one row per file of migrations/ by its number.
-- zevodavu-schema records each file it applies; a database made with schema.sql
-- records them all at once. A database from before this table has none recorded, and
-- zevodavu-schema applies every file to it again, which each file allows.
CREATE TABLE IF NOT EXISTS schema_version (
    version integer PRIMARY KEY,
    applied timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP
);
