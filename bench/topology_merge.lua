-- wrk script: symmetric topology declarations, each naming the same four targets, from a
-- rotating set of 64 agents (so the targets' lists stop growing at 64 names and every request
-- merges into the same four keys at once, the contended case).
local targets = '{"target_peers":["t1","t2","t3","t4"],"symmetric":true}'
local counter = 0
local thread_id = 0
local agents = tonumber(os.getenv("AGENTS") or "64")

function setup(thread)
    thread:set("thread_id", thread_id)
    thread_id = thread_id + 1
end

function request()
    counter = counter + 1
    local agent = "a" .. ((counter * 7 + thread_id) % agents)
    return wrk.format("POST", "/v1/desired_topology/" .. agent,
        { ["Content-Type"] = "application/json" }, targets)
end
