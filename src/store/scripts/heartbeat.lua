-- Restart the expiry of an existing key; never creates one.
-- Used for agent keys ("agent:{name}") and entity keys such as "engine:{id}".
-- KEYS[1]: the key.  ARGV[1]: the expiry in seconds.
-- Returns 1 when the key existed and was refreshed, 0 when there is no such key.
local ttl = tonumber(ARGV[1])
if redis.call("EXISTS", KEYS[1]) == 0 then
    return 0
end
redis.call("EXPIRE", KEYS[1], ttl)
return 1
