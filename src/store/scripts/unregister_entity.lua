-- Delete an entity hash, bump the type's revision and publish a REMOVE event.
-- KEYS[1]: entity key.  KEYS[2]: revision counter.  KEYS[3]: event channel.
-- ARGV[1]: type.  ARGV[2]: id.
-- Returns the new revision, or 0 (nothing changed, nothing published) when the entity is gone;
-- -1 when the entity key, -2 when the revision key holds a value of another kind (left alone:
-- such a key belongs to someone else).
local entity_kind = redis.call("TYPE", KEYS[1]).ok
if entity_kind == "none" then
    return 0
end
if entity_kind ~= "hash" then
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
