#!/usr/bin/python3
"""Runs a command under the system-call sandbox a systemd unit declares, without systemd.

Usage: unit_sandbox.py UNIT COMMAND [ARG...]

Reads the unit's SystemCallFilter= lines (groups resolved by `systemd-analyze syscall-filter`,
in order: the first line sets the allow list, `~` lines take calls out, later plain lines put
them back), RestrictAddressFamilies= and MemoryDenyWriteExecute=, loads a seccomp filter with
them and executes COMMAND. Where systemd would refuse a call with an error, this filter kills
the process (SIGSYS), so a command that runs cleanly here never needed more than the unit allows.
A refused address family still fails with EAFNOSUPPORT, as under systemd, because programs
(glibc's name lookups among them) try one and move on.
"""

import errno
import os
import socket
import subprocess
import sys

import seccomp

PROT_WRITE = 0x2
PROT_EXEC = 0x4
AF_LIMIT = 64  # above AF_MAX of any kernel in use


def unit_values(path, key):
    values = []
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if line.startswith(key + "="):
                values.append(line[len(key) + 1:])
    return values


def resolve(name, seen=None):
    """The system calls of a name or @group, nested groups included."""
    if not name.startswith("@"):
        return {name}
    seen = set() if seen is None else seen
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name],
                         check=True, capture_output=True, text=True).stdout
    calls = set()
    for entry in out.splitlines()[1:]:
        entry = entry.strip()
        if entry and not entry.startswith("#"):
            calls |= resolve(entry, seen)
    return calls


def allowed_calls(unit):
    lines = unit_values(unit, "SystemCallFilter")
    if not lines or lines[0].startswith("~"):
        sys.exit(f"{unit}: no SystemCallFilter= allow list")
    allowed = set()
    for line in lines:
        deny = line.startswith("~")
        for name in line.lstrip("~").split():
            allowed = allowed - resolve(name) if deny else allowed | resolve(name)
    return allowed


def address_families(unit):
    families = set()
    for line in unit_values(unit, "RestrictAddressFamilies"):
        if line.startswith("~"):
            sys.exit(f"{unit}: RestrictAddressFamilies= deny lists are not handled")
        families |= {getattr(socket, name) for name in line.split()}
    return families


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    unit, command = sys.argv[1], sys.argv[2:]
    calls = allowed_calls(unit)
    families = address_families(unit)
    deny_wx = "yes" in unit_values(unit, "MemoryDenyWriteExecute")

    sandbox = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
    for name in sorted(calls):
        if name == "socket" and families:
            continue
        if deny_wx and name in ("mmap", "mprotect", "pkey_mprotect"):
            continue
        try:
            sandbox.add_rule(seccomp.ALLOW, name)
        except (RuntimeError, ValueError):
            pass  # not a system call of this architecture
    if families and "socket" in calls:
        for family in range(AF_LIMIT):
            action = seccomp.ALLOW if family in families else seccomp.ERRNO(errno.EAFNOSUPPORT)
            sandbox.add_rule(action, "socket", seccomp.Arg(0, seccomp.EQ, family))
    if deny_wx:
        # mmap never both writable and executable; mprotect never adds execution.
        for prot in (0, PROT_WRITE, PROT_EXEC):
            sandbox.add_rule(seccomp.ALLOW, "mmap",
                             seccomp.Arg(2, seccomp.MASKED_EQ, PROT_WRITE | PROT_EXEC, prot))
        for name in ("mprotect", "pkey_mprotect"):
            if name in calls:
                sandbox.add_rule(seccomp.ALLOW, name,
                                 seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, 0))
    sandbox.set_attr(seccomp.Attr.CTL_NNP, 1)
    sandbox.load()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
