-- Delete an entity hash, bump the type's revision and publish a REMOVE event.
-- KEYS[1]: entity key.  KEYS[2]: revision counter.  KEYS[3]: event channel.
-- ARGV[1]: type.  ARGV[2]: id.
-- Returns the new revision, or 0 (nothing changed, nothing published) when the entity is gone.
if redis.call("EXISTS", KEYS[1]) == 0 then
    return 0
end
redis.call("DEL", KEYS[1])
local revision = redis.call("INCR", KEYS[2])
local now = redis.call("TIME")
local event = cjson.encode({
    event_type = "REMOVE",
    entity_type = ARGV[1],
    entity_id = ARGV[2],
    timestamp = now[1],
    revision = revision,
})
redis.call("PUBLISH", KEYS[3], event)
return revision
