-- Store an agent's topology and append its connect commands in one step, so that concurrent
-- declarations for one agent leave its stored topology matching its latest commands.
-- KEYS[1]: the topology key.  KEYS[2]: the agent's command stream.
-- ARGV[1]: the stored form.  ARGV[2]: the timestamp text.  ARGV[3..]: the target peers, in order.
-- Returns one element per target: the new entry's ID, or the error of that append (an append
-- that fails does not undo the topology or stop the later appends).
redis.call("SET", KEYS[1], ARGV[1])
local appended = {}
for i = 3, #ARGV do
    appended[#appended + 1] = redis.pcall("XADD", KEYS[2], "MAXLEN", "~", "1000", "*",
        "type", "connect_peer", "peer", ARGV[i], "timestamp", ARGV[2])
end
return appended
