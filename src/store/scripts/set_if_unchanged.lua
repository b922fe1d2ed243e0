-- Compare-and-set for a stored topology: write the new text only if the key still holds what
-- the caller read, so a read-modify-write of the caller never overwrites a concurrent write.
-- KEYS[1]: the key.
-- ARGV[1]: what the caller read: "absent" (no key), "string" (the text in ARGV[2]) or "other"
--          (a key of another type, which a plain SET would replace too).
-- ARGV[2]: the text read.  ARGV[3]: the new text.
-- Returns 1 when written. When the key changed since the read nothing is written, and what it
-- holds now comes back in the same terms, {state, text}, so that the caller's next attempt
-- needs no read of its own.
local kind = redis.call("TYPE", KEYS[1]).ok
local state, text = "other", ""
if kind == "string" then
    state, text = "string", redis.call("GET", KEYS[1])
elseif kind == "none" then
    state = "absent"
end
if state ~= ARGV[1] or text ~= ARGV[2] then
    return {state, text}
end
redis.call("SET", KEYS[1], ARGV[3])
return 1
