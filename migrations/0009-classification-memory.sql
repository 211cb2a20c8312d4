-- What each page's classification was asked from, for reuse_classifications: a
-- SHA-256 digest of exactly what the provider was sent for it (model, system prompt,
-- URL, title, meta description, preview) and when the usable answer came. A page whose
-- next request has the same digest keeps its classification without a request.
-- Written only when the key is on. Idempotent.
CREATE TABLE IF NOT EXISTS page_classifications (
    page_id     bigint PRIMARY KEY,
    fingerprint bytea NOT NULL,
    answered    timestamptz NOT NULL
);
