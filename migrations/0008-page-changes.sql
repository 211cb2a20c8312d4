-- When each page row last changed in a way its search document shows, for a database
-- made under an earlier schema.sql (a new one already has it). The search index keeps
-- the time of its last commit, and at start indexes every page changed since then:
-- pages stored while the daemon was killed, or while the index's disk was full.
-- Idempotent.
--
-- A trigger keeps the column, so the statements that store, mark down and classify a
-- page stay as they are. The score update names none of its columns and leaves it
-- alone (and stays a HOT update). Rows from before it count as changed at -infinity:
-- an index without the time of its last commit indexes them all once.
ALTER TABLE web_health ADD COLUMN IF NOT EXISTS changed_at timestamptz NOT NULL
    DEFAULT '-infinity';

CREATE OR REPLACE FUNCTION web_health_changed() RETURNS trigger
    LANGUAGE plpgsql
    AS $$
BEGIN
    NEW.changed_at := clock_timestamp();
    RETURN NEW;
END
$$;

CREATE OR REPLACE TRIGGER web_health_changed
    BEFORE INSERT OR UPDATE OF url, dns_record_id, page_title, is_up, last_crawled,
        full_content, category, ai_summary
    ON web_health FOR EACH ROW EXECUTE FUNCTION web_health_changed();
