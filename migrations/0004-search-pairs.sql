-- Once the index of word pairs over the pages' text search words; the search index now
-- lives outside the database (0005-search-index.sql takes it away). Kept, empty, so
-- that the numbering of the migrations stays as databases have seen it.
SELECT 1 WHERE false;
