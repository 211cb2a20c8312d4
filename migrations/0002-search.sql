-- Once the text search words of the pages; the search index now lives outside the
-- database (0005-search-index.sql takes those words away). Kept, empty, so that the
-- numbering of the migrations stays as databases have seen it.
SELECT 1 WHERE false;
