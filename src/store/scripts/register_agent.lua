-- Create or refresh a peer-agent hash and set its expiry.
-- KEYS[1]: the agent key.
-- ARGV[1]: the expiry in seconds.
-- ARGV[2]: "1" refuses a key that already exists (the name is taken), "0" overwrites an
--          existing agent hash. A key of another type is always refused: it is not an agent's.
-- ARGV[3..]: field/value pairs, written in order.
-- Returns 1 when written, 0 when refused.
local ttl = tonumber(ARGV[1])
local reject_existing = ARGV[2] == "1"
local kind = redis.call("TYPE", KEYS[1]).ok
if kind ~= "none" and (reject_existing or kind ~= "hash") then
    return 0
end
for i = 3, #ARGV, 2 do
    redis.call("HSET", KEYS[1], ARGV[i], ARGV[i + 1])
end
redis.call("EXPIRE", KEYS[1], ttl)
return 1
