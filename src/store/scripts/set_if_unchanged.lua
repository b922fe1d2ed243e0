-- Compare-and-set for a stored topology: write the new text only if the key still holds what
-- the caller read, so a read-modify-write of the caller never overwrites a concurrent write.
-- KEYS[1]: the key.
-- ARGV[1]: what the caller read: "absent" (no key), "string" (the text in ARGV[2]) or "other"
--          (a key of another type, which a plain SET would replace too).
-- ARGV[2]: the text read.  ARGV[3]: the new text.
-- Returns 1 when written, 0 when the key changed since the read (nothing written).
local kind = redis.call("TYPE", KEYS[1]).ok
local unchanged
if ARGV[1] == "string" then
    unchanged = kind == "string" and redis.call("GET", KEYS[1]) == ARGV[2]
elseif ARGV[1] == "absent" then
    unchanged = kind == "none"
else
    unchanged = kind ~= "none" and kind ~= "string"
end
if not unchanged then
    return 0
end
redis.call("SET", KEYS[1], ARGV[3])
return 1
