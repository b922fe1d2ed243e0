#!/usr/bin/env python3
"""Redis master killed under load, behind Sentinels: how long until requests succeed again, and
whether any answer claimed more than was known.

Starts on free loopback ports a Redis master and one replica, three Sentinels watching them
(down-after-milliseconds 1000, failover-timeout 3000) and the service (velkor, through the
Sentinels), then keeps heartbeats and registrations going from a few clients while the current
master is killed with SIGKILL, KILLS times in a row. The killed node comes back empty as a replica
of the new master before the next kill. Every process is stopped by its pid at the end.

Per failover it prints:
  switch     seconds from the kill until a Sentinel names the new master (their own part);
  recovery   seconds from the kill to the first answer 200 after it;
  failed     answers other than 200 meanwhile (500s are expected while no master answers);
  wrong      answers that claimed more than was known: a 409 for a registration under a fresh
             alias (a write applied twice), any other 4xx, or a 200 registration answered after
             recovery whose key is not on the master;
  lost       registrations answered 200 before the kill that are missing on the new master
             (Redis replicates asynchronously: what the old master acknowledged in its last
             moments may not have reached the replica).

  VELKOR=build-release/velkor KILLS=5 CLIENTS=4 ACKS=0 bench/failover_bench.py

With ACKS=1 the service answers a registration 200 only once the replica has it
(--redis-replica-acks 1): `lost` must then be 0.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

VELKOR = os.environ.get("VELKOR", "build-release/velkor")
KILLS = int(os.environ.get("KILLS", "5"))
CLIENTS = int(os.environ.get("CLIENTS", "4"))
# Replicas that must have a change before it is answered 200 (--redis-replica-acks); 0: off.
ACKS = int(os.environ.get("ACKS", "0"))
MASTER_NAME = "benchmaster"
SCOPE = "failover"

procs = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def start(args, log, env=None):
    p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env)
    procs.append(p)
    return p


def cli(port, *args):
    out = subprocess.run(["redis-cli", "-p", str(port), *args], capture_output=True, text=True,
                         timeout=5)
    return out.stdout.strip()


def exists_many(port, keys):
    """Which of `keys` exist on the node at `port`, asked in one pipelined round trip: the keys
    have a TTL of 60 s, so they must be looked at while they live."""
    with socket.create_connection(("127.0.0.1", port), 5) as s:
        s.settimeout(30)
        out = b"".join(b"*2\r\n$6\r\nEXISTS\r\n$%d\r\n%s\r\n" % (len(k), k.encode())
                       for k in keys)
        s.sendall(out)
        reader = s.makefile("rb")
        return [reader.readline().strip() == b":1" for _ in keys]


class Cluster:
    def __init__(self, work):
        self.work = work
        self.data = {}  # port -> Popen
        master = free_port()
        self.start_data(master)
        replica = free_port()
        self.start_data(replica, master)
        self.sentinels = [self.start_sentinel(master) for _ in range(3)]
        self.wait_ready()

    def start_data(self, port, master=None):
        args = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", self.work]
        if master:
            args += ["--replicaof", "127.0.0.1", str(master)]
        log = open(os.path.join(self.work, f"redis-{port}.log"), "a")
        self.data[port] = start(args, log)
        wait_port(port)

    def start_sentinel(self, master):
        port = free_port()
        conf = os.path.join(self.work, f"sentinel-{port}.conf")
        with open(conf, "w") as f:
            f.write(f"port {port}\nbind 127.0.0.1\ndir {self.work}\n"
                    f"sentinel monitor {MASTER_NAME} 127.0.0.1 {master} 2\n"
                    f"sentinel down-after-milliseconds {MASTER_NAME} 1000\n"
                    f"sentinel failover-timeout {MASTER_NAME} 3000\n")
        log = open(os.path.join(self.work, f"sentinel-{port}.log"), "a")
        start(["redis-server", conf, "--sentinel"], log)
        wait_port(port)
        return port

    def master(self, timeout=30):
        """The data node a Sentinel names as master and that says so itself."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for s in self.sentinels:
                try:
                    lines = cli(s, "SENTINEL", "get-master-addr-by-name", MASTER_NAME).split()
                    if len(lines) == 2 and cli(int(lines[1]), "ROLE").startswith("master"):
                        return int(lines[1])
                except (subprocess.SubprocessError, ValueError):
                    pass
            time.sleep(0.1)
        return None

    def wait_ready(self, timeout=60):
        """Until every Sentinel agrees on a master that has a replica in sync and knows the
        other Sentinels, so that the next failover can be agreed on."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = self.master(timeout=1)
            ok = m is not None
            if ok:
                info = cli(m, "INFO", "replication")
                ok = "connected_slaves:1" in info and "state=online" in info
            for s in self.sentinels:
                if not ok:
                    break
                master_info = cli(s, "SENTINEL", "master", MASTER_NAME).split("\n")
                fields = dict(zip(master_info[::2], master_info[1::2]))
                ok = (fields.get("port") == str(m) and fields.get("num-slaves") == "1" and
                      fields.get("num-other-sentinels") == "2" and
                      "s_down" not in fields.get("flags", "") and
                      "failover" not in fields.get("flags", ""))
                if ok:
                    replicas = cli(s, "SENTINEL", "replicas", MASTER_NAME)
                    ok = "s_down" not in replicas and "disconnected" not in replicas
            if ok:
                return m
            time.sleep(0.2)
        raise RuntimeError("the Sentinels never agreed on a master with a replica in sync")


class Load:
    """Clients that alternate a heartbeat of their own agent and a registration under a fresh
    alias, recording (time sent, time answered, kind, alias, status) of every request."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.records = []
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(CLIENTS)]

    def request(self, conn, path, body):
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        res = conn.getresponse()
        return res.status, res.read()

    def run(self, index):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        agent = f"hb{index}"
        seq = 0
        registered = False
        while not self.stop.is_set():
            for kind in ("heartbeat", "register"):
                sent = time.time()
                alias = None
                try:
                    if kind == "heartbeat":
                        if not registered:
                            status, _ = self.request(conn, "/start_peer_agent", {
                                "alias": agent, "address": "127.0.0.1", "scope": SCOPE})
                            registered = status in (200, 409)
                            continue
                        status, body = self.request(conn, "/heartbeat", {
                            "entity_type": "agent", "entity_id": agent, "scope": SCOPE})
                        if status == 200 and b"not_found" in body:
                            # The key was lost with a failover: the agent registers again, as a
                            # real one does.
                            registered = False
                    else:
                        seq += 1
                        alias = f"r{index}-{seq}"
                        status, _ = self.request(conn, "/start_peer_agent", {
                            "alias": alias, "address": "127.0.0.1", "scope": SCOPE})
                except (OSError, http.client.HTTPException):
                    status = 0
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                with self.lock:
                    self.records.append((sent, time.time(), kind, alias, status))

    def since(self, t):
        with self.lock:
            return [r for r in self.records if r[0] >= t]


def main():
    work = tempfile.mkdtemp(prefix="failover-bench-")
    try:
        cluster = Cluster(work)
        port = free_port()
        env = dict(os.environ, VELKOR_LOG="warn")
        log = open(os.path.join(work, "velkor.log"), "a")
        start([VELKOR, "server", "--host", "127.0.0.1", "--port", str(port),
               "--redis-timeout", "2",
               "--redis-sentinels", ",".join(f"127.0.0.1:{s}" for s in cluster.sentinels),
               "--redis-sentinel-master", MASTER_NAME,
               "--redis-replica-acks", str(ACKS)], log, env)
        wait_port(port)
        load = Load(port)
        for t in load.threads:
            t.start()
        time.sleep(2)
        print(f"{CLIENTS} clients, heartbeats and registrations alternating; "
              f"down-after-milliseconds 1000, failover-timeout 3000; replica acks {ACKS}")
        print(f"{'kill':>4} {'switch s':>10} {'recovery s':>10} {'failed':>7} {'wrong':>6} "
              f"{'lost':>5} {'answers':>8}")
        totals = {"wrong": 0, "lost": 0}
        recoveries = []
        switches = []
        for kill in range(1, KILLS + 1):
            old = cluster.wait_ready()
            window_start = time.time() - 2
            cluster.data[old].send_signal(signal.SIGKILL)
            cluster.data[old].wait()
            # From the moment it is gone: a request sent just before might still be served.
            killed_at = time.time()
            # Recovery: the first 200 answered for a request sent after the kill.
            # And the Sentinels' own part: until one of them names another master.
            first_ok = None
            switched_at = None
            deadline = killed_at + 60
            while (first_ok is None or switched_at is None) and time.time() < deadline:
                time.sleep(0.02)
                if switched_at is None:
                    named = cli(cluster.sentinels[0], "SENTINEL", "get-master-addr-by-name",
                                MASTER_NAME).split()
                    if len(named) == 2 and named[1] != str(old):
                        switched_at = time.time()
                oks = [r for r in load.since(killed_at) if r[4] == 200]
                if oks:
                    first_ok = min(r[1] for r in oks)
            time.sleep(2)
            new = cluster.master()
            records = load.since(window_start)
            after = [r for r in records if r[0] >= killed_at]
            failed = sum(1 for r in after if r[4] != 200)
            wrong = sum(1 for r in records if 400 <= r[4] < 500)
            lost = 0
            acknowledged = [r for r in records if r[2] == "register" and r[4] == 200]
            present = exists_many(new, [f"{SCOPE}:agent:{r[3]}" for r in acknowledged])
            for (sent, answered, kind, alias, status), there in zip(acknowledged, present):
                if there:
                    continue
                if answered < killed_at:
                    lost += 1
                elif first_ok is not None and sent > first_ok:
                    wrong += 1
            totals["wrong"] += wrong
            totals["lost"] += lost
            recovery = (first_ok - killed_at) if first_ok else float("nan")
            switch = (switched_at - killed_at) if switched_at else float("nan")
            recoveries.append(recovery)
            switches.append(switch)
            print(f"{kill:>4} {switch:>10.2f} {recovery:>10.2f} {failed:>7} {wrong:>6} {lost:>5} "
                  f"{len(records):>8}")
            # The killed node comes back, empty, as a replica of the new master.
            del cluster.data[old]
            cluster.start_data(old, new)
        load.stop.set()
        for t in load.threads:
            t.join()
        recoveries.sort()
        switches.sort()
        print(f"Sentinel switch median {switches[len(switches) // 2]:.2f} s "
              f"(min {switches[0]:.2f}, max {switches[-1]:.2f}); "
              f"recovery median {recoveries[len(recoveries) // 2]:.2f} s "
              f"(min {recoveries[0]:.2f}, max {recoveries[-1]:.2f}); wrong answers "
              f"{totals['wrong']}; acknowledged registrations lost {totals['lost']}; "
              f"{len(load.records)} answers in all")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
