#!/usr/bin/env python3
"""Opens CLIENTS connections to the service and sends each a /start_peer_agent request with a
body of BODY_KB kilobytes, then waits for every answer (or the close). Prints the answers'
status counts. Loopback only. Usage: stall_clients.py PORT CLIENTS BODY_KB"""
import asyncio
import collections
import json
import sys


async def one(port, body, counts):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        head = (f"POST /start_peer_agent HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                f"Connection: close\r\n\r\n").encode()
        writer.write(head + body)
        await writer.drain()
        status = (await asyncio.wait_for(reader.readline(), 60)).split(b" ")[1:2]
        counts[status[0].decode() if status else "closed"] += 1
        writer.close()
    except Exception as e:  # noqa: BLE001 - every failure is only counted
        counts[type(e).__name__] += 1


async def main():
    port, clients, kb = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    body = json.dumps({"address": "10.0.0.1", "resource": {"blob": "x" * (kb * 1024)}}).encode()
    counts = collections.Counter()
    await asyncio.gather(*(one(port, body, counts) for _ in range(clients)))
    print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())))


asyncio.run(main())
