-- Write an entity hash with its expiry, bump the type's revision and publish an ADD event.
-- KEYS[1]: entity key.  KEYS[2]: revision counter.  KEYS[3]: event channel.
-- ARGV[1..3]: type, id, kind.  ARGV[4..6]: endpoint, metadata, resource (JSON texts or "").
-- ARGV[7]: the info document.  ARGV[8]: the expiry in seconds.
-- Returns the new revision; -1 when the entity key, -2 when the revision key holds a value of
-- another kind (nothing is written then: a half-done write would store the entity without
-- publishing it, or turn a counter into a hash).
local entity_kind = redis.call("TYPE", KEYS[1]).ok
if entity_kind ~= "none" and entity_kind ~= "hash" then
    return -1
end
local counter_kind = redis.call("TYPE", KEYS[2]).ok
if counter_kind == "string" then
    if not string.match(redis.call("GET", KEYS[2]), "^%-?%d+$") then
        return -2
    end
elseif counter_kind ~= "none" then
    return -2
end
redis.call("HSET", KEYS[1],
    "entity_type", ARGV[1],
    "entity_id", ARGV[2],
    "kind", ARGV[3],
    "endpoint", ARGV[4],
    "metadata", ARGV[5],
    "resource", ARGV[6],
    "info", ARGV[7])
redis.call("EXPIRE", KEYS[1], tonumber(ARGV[8]))
local revision = redis.call("INCR", KEYS[2])
local now = redis.call("TIME")
-- Built by concatenation so the payload goes out exactly as stored.
local event = '{"event_type":"ADD","entity_type":' .. cjson.encode(ARGV[1])
    .. ',"entity_id":' .. cjson.encode(ARGV[2])
    .. ',"kind":' .. cjson.encode(ARGV[3])
    .. ',"timestamp":' .. now[1]
    .. ',"revision":' .. revision
    .. ',"payload":' .. ARGV[7]
    .. '}'
redis.call("PUBLISH", KEYS[3], event)
return revision
