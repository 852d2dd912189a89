#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Quorval server network hook, run by wg-quick as PostUp/PostDown of the interface quorvals:
#   up      WireGuard's port answers only over Yggdrasil, and over Yggdrasil nothing else opens but
#           ICMPv6 and the SSH port of the installation; clients leave through the IPv4 uplink
#           with NAT, never to link-local addresses (the provider's metadata service)
#   down    removes exactly what `up` made, as recorded in the runtime state file
#   reload  brings a running set-up to the current settings (the installer's way to apply them)
# It never touches firewall chains that it did not create.
import ipaddress
import json
import os
import re
import signal
import subprocess
import sys
import tempfile

SETTINGS_PATH = "/etc/quorval/network.json"
RUNTIME_DIR = "/run/quorval"
RUNTIME_PATH = RUNTIME_DIR + "/server.json"
FORWARD_PATH = "/proc/sys/net/ipv4/ip_forward"
WG_INTERFACE = "quorvals"
PROBE_ADDRESS = "1.1.1.1"
LINK_LOCAL = "169.254.0.0/16"
FIREWALL_PROGRAMS = ("iptables", "ip6tables")
CHAIN_PREFIX = "QUORVAL_"

UP_NOTE = "WireGuard принимает UDP только через Yggdrasil; IPv4 NAT включён для клиентов Quorval."
FORWARD_HINT = ("До Quorval ip_forward был 0. Сейчас оставлен 1; при необходимости верните: "
                "sudo sysctl -w net.ipv4.ip_forward=0")
LEFTOVER = ("Осталось состояние предыдущего сеанса /run/quorval/server.json; "
            "проверьте wg-quick@quorvals.")

_IFNAME = re.compile(r"[A-Za-z0-9_=+.-]{1,15}")


def say(stream, text):
    # UTF-8 whatever the locale: an encoding error here must not fail a finished `up`.
    stream.buffer.write((text + "\n").encode("utf-8"))
    stream.flush()


class HookError(Exception):
    pass


class Interrupted(BaseException):
    """A termination signal arrived; raised so that a half-made set-up is removed."""


def run(argv, check=True):
    try:
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, check=False)
    except OSError:
        if check:
            raise HookError("network command failed: " + argv[0])
        return 127, ""
    if check and proc.returncode != 0:
        raise HookError("network command failed: " + argv[0])
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def firewall(program, *args, check=True):
    return run([program, "-w", "5"] + list(args), check=check)


def valid_interface(name):
    if not isinstance(name, str) or not _IFNAME.fullmatch(name):
        raise HookError("invalid interface")
    return name


def read_settings():
    with open(SETTINGS_PATH, "r", encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict):
        raise ValueError("network settings are not an object")
    port = data["port"]
    if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
        raise ValueError("network settings: bad port")
    endpoint = ipaddress.IPv6Address(data["endpoint"])
    server = ipaddress.IPv4Address(data["server"])
    subnet = ipaddress.IPv4Network(data["subnet"])
    # The SSH port the installation came through; older settings have none.
    ssh_port = data.get("ssh_port")
    if ssh_port is not None and (isinstance(ssh_port, bool) or not isinstance(ssh_port, int)
                                 or not 1 <= ssh_port <= 65535):
        raise ValueError("network settings: bad ssh_port")
    return {"port": str(port), "endpoint": str(endpoint), "server": str(server),
            "subnet": str(subnet), "ssh_port": None if ssh_port is None else str(ssh_port)}


def find_ygg(endpoint):
    _, out = run(["ip", "-j", "-6", "address", "show"])
    want = ipaddress.IPv6Address(endpoint)
    for link in json.loads(out or "[]"):
        for entry in link.get("addr_info", []):
            local = entry.get("local")
            try:
                if local is not None and ipaddress.IPv6Address(local) == want:
                    return valid_interface(link.get("ifname"))
            except ValueError:
                continue
    raise HookError("Yggdrasil address is not ready")


def find_wan(ygg):
    _, out = run(["ip", "-j", "-4", "route", "get", PROBE_ADDRESS])
    routes = json.loads(out)
    if not routes:
        raise HookError("Не найден обычный IPv4-выход VPS.")
    wan = valid_interface(routes[0].get("dev"))
    if wan in (WG_INTERFACE, ygg):
        raise HookError("Не найден обычный IPv4-выход VPS.")
    return wan


def server_plan(settings, ygg, wan):
    subnet, server = settings["subnet"], settings["server"]
    port, endpoint = settings["port"], settings["endpoint"]
    wg = WG_INTERFACE
    # Overlay traffic arrives inside the node's own peerings, past any provider firewall: on the
    # Yggdrasil interface only WireGuard, ICMPv6 and the installation's SSH port may open anything.
    overlay = [["-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "RETURN"],
               ["-p", "ipv6-icmp", "-j", "RETURN"],
               ["-p", "udp", "--dport", port, "-j", "RETURN"]]
    if settings.get("ssh_port"):
        overlay.append(["-p", "tcp", "--dport", settings["ssh_port"], "-j", "RETURN"])
    overlay.append(["-j", "DROP"])
    return [
        ["iptables", "filter", "QUORVAL_IN4", "INPUT", [], [
            ["-i", wg, "-s", subnet, "-d", server, "-p", "icmp", "-j", "ACCEPT"],
            ["-p", "udp", "--dport", port, "-j", "DROP"],
        ]],
        ["ip6tables", "filter", "QUORVAL_IN6", "INPUT", ["-p", "udp", "--dport", port], [
            ["-i", ygg, "-s", "200::/7", "-d", endpoint, "-j", "ACCEPT"],
            ["-j", "DROP"],
        ]],
        ["ip6tables", "filter", "QUORVAL_YGG", "INPUT", ["-i", ygg], overlay],
        ["iptables", "filter", "QUORVAL_FWD", "FORWARD", [], [
            ["-i", wg, "-d", LINK_LOCAL, "-j", "DROP"],
            ["-i", wg, "-s", subnet, "-o", wan, "-j", "ACCEPT"],
            ["-i", wan, "-o", wg, "-d", subnet, "-m", "conntrack", "--ctstate",
             "ESTABLISHED,RELATED", "-j", "ACCEPT"],
            ["-i", wg, "-j", "DROP"],
            ["-o", wg, "-j", "DROP"],
        ]],
        ["iptables", "nat", "QUORVAL_NAT", "POSTROUTING", [], [
            ["-s", subnet, "-o", wan, "-j", "MASQUERADE"],
        ]],
    ]


def check_plan(plan):
    """A stored plan is removed again, so it may only name our own chains."""
    if not isinstance(plan, list):
        raise ValueError("runtime state: plan is not a list")
    for entry in plan:
        if not isinstance(entry, list) or len(entry) != 6:
            raise ValueError("runtime state: bad plan entry")
        program, table, chain, hook_chain, match, rules = entry
        if program not in FIREWALL_PROGRAMS or not isinstance(chain, str) \
                or not chain.startswith(CHAIN_PREFIX):
            raise ValueError("runtime state: plan names a foreign chain")
        if not all(isinstance(v, str) for v in (table, hook_chain)) \
                or not isinstance(match, list) or not all(isinstance(v, str) for v in match):
            raise ValueError("runtime state: bad plan entry")
    return plan


def cleanup_plan(plan):
    for program, table, chain, hook_chain, match, _ in reversed(plan):
        firewall(program, "-t", table, "-D", hook_chain, *match, "-j", chain, check=False)
        firewall(program, "-t", table, "-F", chain, check=False)
        firewall(program, "-t", table, "-X", chain, check=False)


def write_runtime_state(state):
    os.makedirs(RUNTIME_DIR, mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".quorval-", dir=RUNTIME_DIR)
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            fd = -1
            json.dump(state, f)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, RUNTIME_PATH)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    os.chmod(RUNTIME_PATH, 0o600)


def read_forwarding():
    with open(FORWARD_PATH, "r", encoding="ascii") as f:
        return f.read().strip()


def current_plan(settings):
    ygg = find_ygg(settings["endpoint"])
    wan = find_wan(ygg)
    return server_plan(settings, ygg, wan)


def check_chains_free(plan, ours=()):
    """Every chain of the plan must be new, apart from those a stored plan of ours holds."""
    own = {(e[0], e[1], e[2]) for e in ours}
    for program, table, chain, _, _, _ in plan:
        if (program, table, chain) in own:
            continue
        status, _ = firewall(program, "-t", table, "-S", chain, check=False)
        if status == 0:
            raise HookError("Цепочка " + chain + " уже существует; чужой firewall не перезаписываем.")


def make_plan(plan):
    """Creates the chains, their rules and jumps; on any failure removes what it made."""
    made = []
    try:
        for entry in plan:
            program, table, chain, hook_chain, match, rules = entry
            firewall(program, "-t", table, "-N", chain)
            made.append(entry)
            for rule in rules:
                firewall(program, "-t", table, "-A", chain, *rule)
            firewall(program, "-t", table, "-I", hook_chain, "1", *match, "-j", chain)
    except BaseException:
        cleanup_plan(made)
        raise


def server_up(settings):
    if os.path.lexists(RUNTIME_PATH):
        raise HookError(LEFTOVER)
    plan = current_plan(settings)
    check_chains_free(plan)
    forward_before = read_forwarding()

    made = False
    try:
        make_plan(plan)
        made = True
        run(["sysctl", "-w", "net.ipv4.ip_forward=1"])
        write_runtime_state({"plan": plan, "ip_forward_before": forward_before})
    except BaseException:
        if made:
            cleanup_plan(plan)
        if forward_before == "0":
            run(["sysctl", "-w", "net.ipv4.ip_forward=0"], check=False)
        raise
    say(sys.stdout, UP_NOTE)


def read_runtime_state():
    with open(RUNTIME_PATH, "r", encoding="utf-8") as f:
        state = json.load(f)
    if not isinstance(state, dict):
        raise ValueError("runtime state is not an object")
    check_plan(state.get("plan"))
    return state


def server_reload(settings):
    """Replaces a running plan by the one the settings give now; a set-up that is not up comes up.
    Should the new plan fail, the stored one is made again, so the server is never left open."""
    if not os.path.lexists(RUNTIME_PATH):
        server_up(settings)
        return
    state = read_runtime_state()
    old = state["plan"]
    plan = current_plan(settings)
    if plan == old:
        return
    check_chains_free(plan, ours=old)
    cleanup_plan(old)
    try:
        make_plan(plan)
        write_runtime_state(dict(state, plan=plan))
    except BaseException:
        cleanup_plan(plan)
        make_plan(old)
        raise


def server_down():
    if not os.path.lexists(RUNTIME_PATH):
        return
    state = read_runtime_state()
    cleanup_plan(state["plan"])
    os.unlink(RUNTIME_PATH)
    if state.get("ip_forward_before") == "0":
        say(sys.stdout, FORWARD_HINT)


def on_signal(signum, frame):
    raise Interrupted("interrupted by signal %d" % signum)


def main(argv):
    try:
        if os.geteuid() != 0:
            raise HookError("root required")
        if len(argv) != 2 or argv[1] not in ("up", "down", "reload"):
            raise HookError("invalid action")
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, on_signal)
        settings = read_settings()
        if argv[1] == "up":
            server_up(settings)
        elif argv[1] == "reload":
            server_reload(settings)
        else:
            server_down()
        return 0
    except (Exception, Interrupted) as err:
        text = str(err) if isinstance(err, (HookError, Interrupted)) else describe(err)
        say(sys.stderr, "Quorval network: " + text)
        return 1


def describe(err):
    # Outside errors keep their own words; a missing key shows as its name only.
    if isinstance(err, KeyError):
        return "missing setting " + str(err)
    return str(err) or type(err).__name__


if __name__ == "__main__":
    sys.exit(main(sys.argv))
