-- Links and images of long URLs: the unique keys of web_links and media_files move
-- from the URLs themselves (a btree entry holds at most about 2.7 KB, and a longer
-- pair was rejected) to SHA-256 digests of them, and the popularity update's index on
-- web_links.target_url becomes a hash index, which takes a target of any length.
-- Idempotent: a database already in this form passes through unchanged.
SET client_min_messages = warning;
BEGIN;

CREATE OR REPLACE FUNCTION url_digest(url text) RETURNS bytea
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$ SELECT sha256(decode(replace(url, E'\\', E'\\\\'), 'escape')) $$;

-- The digest indexes first, so that neither table is ever without a unique key.
CREATE UNIQUE INDEX IF NOT EXISTS web_links_url_digests
    ON web_links (url_digest(source_url), url_digest(target_url));
CREATE UNIQUE INDEX IF NOT EXISTS media_files_url_digests
    ON media_files (url_digest(source_url), url_digest(media_url));

-- The old unique constraints, whatever they were named.
DO $$
DECLARE
    c record;
BEGIN
    FOR c IN
        SELECT conrelid::regclass AS tab, conname
          FROM pg_constraint
         WHERE contype = 'u'
           AND conrelid IN ('web_links'::regclass, 'media_files'::regclass)
    LOOP
        EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', c.tab, c.conname);
    END LOOP;
END
$$;

-- The target index as a hash index, rebuilt only when it is something else.
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1
          FROM pg_class i
          JOIN pg_am am ON am.oid = i.relam
         WHERE i.oid = to_regclass('web_links_target_url') AND am.amname = 'hash'
    ) THEN
        DROP INDEX IF EXISTS web_links_target_url;
        CREATE INDEX web_links_target_url ON web_links USING hash (target_url);
    END IF;
END
$$;

COMMIT;
