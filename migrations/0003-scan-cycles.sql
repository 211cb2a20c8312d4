-- Adds the history of scan cycles to a database made before it existed. Safe to
-- apply again: every statement is idempotent.

-- The history of scan cycles, one row per cycle, written by the daemon when a cycle
-- ends (complete, or aborted by a stop). Times are the wall clock; the duration is
-- measured on the daemon's monotonic clock. categories holds the cycle's category
-- counts as a JSON object.
CREATE TABLE IF NOT EXISTS scan_cycles (
    id                bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    started           timestamptz NOT NULL,
    ended             timestamptz NOT NULL,
    outcome           text NOT NULL CHECK (outcome IN ('complete', 'aborted')),
    duration_seconds  double precision NOT NULL,
    active            bigint NOT NULL,
    dead              bigint NOT NULL,
    skipped           bigint NOT NULL,
    media             bigint NOT NULL,
    links_dropped     bigint NOT NULL,
    classified        bigint NOT NULL,
    provider_failures bigint NOT NULL,
    zones             bigint NOT NULL,
    hosts             bigint NOT NULL,
    categories        jsonb NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS scan_cycles_ended ON scan_cycles (ended);
