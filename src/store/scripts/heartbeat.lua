-- Restart the expiry of an existing registration; never creates one.
-- Used for agent keys ("agent:{name}") and entity keys such as "engine:{id}". Registrations are
-- hashes: a key of another type (a name counter, a revision counter, a stored topology) belongs
-- to someone else and counts as no registration, so its life is never changed.
-- KEYS[1]: the key.  ARGV[1]: the expiry in seconds.
-- Returns 1 when the registration existed and was refreshed, 0 when there is none.
local ttl = tonumber(ARGV[1])
if redis.call("TYPE", KEYS[1]).ok ~= "hash" then
    return 0
end
redis.call("EXPIRE", KEYS[1], ttl)
return 1
