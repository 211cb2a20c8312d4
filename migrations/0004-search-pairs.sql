-- The index of adjacent word pairs that phrase searches narrow their candidates by, for
-- a database made under an earlier schema.sql (a new one already has it). Idempotent:
-- scripts/run applies it on every start. Building the index reads the words of every
-- page already indexed (10-20 ms per page of 20 KB on a small, busy machine).
SET client_min_messages = warning;

-- Every pair of words of a page's search words that stand next to each other (at
-- positions p and p + 1, as a phrase match sees them: a stop word between two words
-- parts them, a sign does not), each as a hash of "word1 word2". A phrase can only
-- match a page that holds all of the phrase's own pairs, so a phrase search narrows
-- its candidates through this index before checking the words' positions; a hash
-- shared by two pairs only lets a page through to that check. Pages without words
-- (crawled since the last end of a cycle) stay out of it, so the crawl's upserts never
-- touch it.
CREATE OR REPLACE FUNCTION zv_search_pairs(doc tsvector)
RETURNS integer[] LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  WITH w AS (SELECT lexeme, unnest(positions) AS p FROM unnest(doc))
  SELECT array_agg(hashtext(a.lexeme || ' ' || b.lexeme)) FROM w a JOIN w b ON b.p = a.p + 1
$$;

CREATE INDEX IF NOT EXISTS web_health_search_pairs ON web_health
  USING gin (zv_search_pairs(search_doc)) WHERE search_doc IS NOT NULL;
