-- Write an entity hash with its expiry, bump the type's revision and publish an ADD event.
-- KEYS[1]: entity key.  KEYS[2]: revision counter.  KEYS[3]: event channel.
-- ARGV[1..3]: type, id, kind.  ARGV[4..6]: endpoint, metadata, resource (JSON texts or "").
-- ARGV[7]: the info document.  ARGV[8]: the expiry in seconds.
-- Returns the new revision.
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
