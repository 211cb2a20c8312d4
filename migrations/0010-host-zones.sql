-- The zone a host belongs to: the longest harvested zone whose name is the host name or
-- ends it after a dot, compared without case and without a trailing dot. The two
-- pseudo-zones (custom_submissions, auto_discovered) never fit: a host has one of them
-- only when this gives NULL, and then keeps the zone its record is filed under.
-- Idempotent.
CREATE OR REPLACE FUNCTION host_zone(host text) RETURNS text
    LANGUAGE sql STABLE
    AS $$
SELECT z.zone_name FROM zones z
WHERE z.zone_name NOT IN ('custom_submissions', 'auto_discovered')
  AND (lower(rtrim(host, '.')) = lower(rtrim(z.zone_name, '.'))
       OR lower(rtrim(host, '.')) LIKE '%.' || replace(replace(replace(
              lower(rtrim(z.zone_name, '.')), '\', '\\'), '%', '\%'), '_', '\_'))
ORDER BY length(rtrim(z.zone_name, '.')) DESC, z.zone_name
LIMIT 1
$$;
