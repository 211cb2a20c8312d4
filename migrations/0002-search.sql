-- Full-text search over the stored pages, for a database made under an earlier
-- schema.sql (a new one already has all of this). Idempotent: scripts/run applies it on
-- every start. Pages already stored are indexed here, which takes a while on a large
-- database (about a minute per 10,000 pages of 20 KB on a small machine).
SET client_min_messages = warning;

-- Search over the stored pages: a text search configuration of our own that folds
-- letter case and accents ("ΑΘΗΝΑ", "Αθήνα" and "αθηνα" give one word, as do "café"
-- and "cafe"), and a tsvector per page under a GIN index. The
-- final sigma is folded to σ before the text reaches the configuration (lower-casing
-- never produces ς, so "ΑΘΗΝΑΣ" must meet "Αθήνας" as σ); queries fold it the same way.
-- English stop words are dropped; there is no stemming, since the pages mix
-- languages. Only the control panel's read-only routes read search_doc.
CREATE EXTENSION IF NOT EXISTS unaccent;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_ts_dict WHERE dictname = 'zv_search_words') THEN
    CREATE TEXT SEARCH DICTIONARY zv_search_words (TEMPLATE = pg_catalog.simple, STOPWORDS = english);
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_ts_config WHERE cfgname = 'zv_search') THEN
    CREATE TEXT SEARCH CONFIGURATION zv_search (COPY = pg_catalog.simple);
    ALTER TEXT SEARCH CONFIGURATION zv_search
      ALTER MAPPING FOR asciiword, asciihword, hword_asciipart, word, hword, hword_part,
                        numword, numhword, hword_numpart
      WITH unaccent, zv_search_words;
  END IF;
END $$;

-- Title (weight A), summary (B) and text (D) of a page. The text is cut at 200,000
-- characters: a tsvector holds at most 1 MB of words, and a longer page must still be
-- stored.
CREATE OR REPLACE FUNCTION zv_search_document(title text, summary text, content text)
RETURNS tsvector LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
  SELECT setweight(to_tsvector('zv_search', translate(coalesce(title, ''), 'ς', 'σ')), 'A')
      || setweight(to_tsvector('zv_search', translate(coalesce(summary, ''), 'ς', 'σ')), 'B')
      || setweight(to_tsvector('zv_search', translate(left(coalesce(content, ''), 200000), 'ς', 'σ')), 'D')
$$;

ALTER TABLE web_health ADD COLUMN IF NOT EXISTS search_doc tsvector;

-- Pages stored before this migration get their words now (the trigger below only
-- sees later writes).
UPDATE web_health SET search_doc = zv_search_document(page_title, ai_summary, full_content)
 WHERE search_doc IS NULL;

-- The crawl pays only for a comparison: a page whose title or text changed loses its
-- words, and the end of the scan cycle indexes every page without them (one
-- statement, after the score update). Tokenising a page of 20 KB costs PostgreSQL a
-- few milliseconds, as much as the rest of storing it, so doing it inside the crawl's
-- upsert slowed the crawl (see the README's Search section). A new summary replaces
-- only the summary's words, at once.
CREATE OR REPLACE FUNCTION web_health_search_doc() RETURNS trigger
LANGUAGE plpgsql SET client_min_messages = warning AS $$
BEGIN
  IF NEW.page_title IS NOT DISTINCT FROM OLD.page_title
     AND NEW.full_content IS NOT DISTINCT FROM OLD.full_content THEN
    IF OLD.search_doc IS NOT NULL AND NEW.ai_summary IS DISTINCT FROM OLD.ai_summary THEN
      NEW.search_doc := ts_filter(OLD.search_doc, '{a,d}')
          || setweight(to_tsvector('zv_search', translate(coalesce(NEW.ai_summary, ''), 'ς', 'σ')), 'B');
    END IF;
    RETURN NEW;
  END IF;
  NEW.search_doc := NULL;
  RETURN NEW;
END $$;

CREATE OR REPLACE TRIGGER web_health_search_doc
  BEFORE UPDATE OF page_title, full_content, ai_summary ON web_health
  FOR EACH ROW EXECUTE FUNCTION web_health_search_doc();

CREATE INDEX IF NOT EXISTS web_health_search_doc ON web_health USING gin (search_doc);
-- Room on every heap page for a row's next version: the score update and a page
-- crawled again unchanged then stay on the page (HOT) and leave the GIN index alone;
-- otherwise each of them would enter all of the page's words into it again.
ALTER TABLE web_health SET (fillfactor = 50);
