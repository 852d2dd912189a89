# SPDX-License-Identifier: GPL-3.0-or-later
"""A private server for each test: a mount namespace of its own with fresh overlays over /etc,
/usr/local, /var/lib, /usr/bin and /usr/lib/systemd (where packages put programs and units) and a
tmpfs over /run, plus network namespaces that the test creates. Names resolve from /etc/hosts only.
Nothing of the machine's own files or network changes; everything goes when the process ends."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
SCRIPTS = os.path.join(SOURCE_ROOT, "core", "provision", "scripts")
INSTALLER = os.path.join(SCRIPTS, "quorval-server-install.py")
HOOK = os.path.join(SCRIPTS, "quorval-server-hook.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

_MARK = "QUORVAL_TEST_PRIVATE_MOUNTS"
IP = shutil.which("ip") or "/usr/sbin/ip"  # by path: tests put stand-ins first on PATH
OVERLAID = ("/etc", "/usr/local", "/var/lib", "/usr/bin", "/usr/lib/systemd")


def unavailable_reason():
    if os.geteuid() != 0:
        return "needs root (network and mount namespaces)"
    for tool in ("unshare", "ip", "iptables", "ip6tables", "wg", "wg-quick", "wireguard-go", "ss",
                 "sysctl", "gpg", "hjson-cli", "groupadd"):
        if shutil.which(tool) is None:
            return "missing program " + tool
    probe = subprocess.run(["unshare", "--mount", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        return "cannot create namespaces: " + probe.stderr.decode(errors="replace").strip()
    return ""


def main_in_private_mounts():
    """Runs the test program inside a private mount namespace (re-executing itself once)."""
    reason = unavailable_reason()
    if reason:
        print("SKIP: " + reason, flush=True)
        sys.exit(77)
    if os.environ.get(_MARK) != "1":
        env = dict(os.environ, **{_MARK: "1"})
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", "--",
                               sys.executable] + sys.argv, env)
    unittest.main(verbosity=2)


def run(argv, check=True, **kw):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    out = proc.stdout.decode("utf-8", "replace")
    if check and proc.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(argv), proc.returncode, out))
    return out


class PrivateRoot:
    """Fresh overlays over the system directories the scripts write; a scratch tmpfs beside them."""

    def __init__(self):
        if os.environ.get(_MARK) != "1":
            raise RuntimeError("test program is not inside its private mount namespace")
        self.scratch = tempfile.mkdtemp(prefix="qv-i12-%d-" % os.getpid())
        self.mounts = []
        self._mount(["-t", "tmpfs", "tmpfs", self.scratch])
        for target in OVERLAID:
            name = target.strip("/").replace("/", "_")
            upper, work = self.path("up_" + name), self.path("work_" + name)
            os.makedirs(upper)
            os.makedirs(work)
            self._mount(["-t", "overlay", "overlay", "-o",
                         "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work), target])
        self._mount(["-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"])
        os.makedirs("/run/lock", mode=0o1777)
        os.chmod("/run/lock", 0o1777)
        # A resolver on loopback where nothing answers: no lookup leaves the namespaces.
        if os.path.lexists("/etc/resolv.conf"):
            os.unlink("/etc/resolv.conf")
        with open("/etc/resolv.conf", "w", encoding="utf-8") as f:
            f.write("nameserver 127.0.0.1\n")

    def _mount(self, args):
        run(["mount"] + args)
        self.mounts.append(args[-1])

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)

    def close(self):
        for target in reversed(self.mounts):
            run(["umount", "-l", target], check=False)
        self.mounts = []
        try:
            os.rmdir(self.scratch)
        except OSError:
            pass


class Netns:
    """A named network namespace (its name lives in the private /run) with loopback up."""
    counter = 0

    def __init__(self, tag):
        Netns.counter += 1
        self.name = "qv-i12-%s-%d-%d" % (tag, os.getpid(), Netns.counter)
        run(["ip", "netns", "add", self.name])
        self.exec(["ip", "link", "set", "lo", "up"])

    def argv(self, argv):
        return [IP, "netns", "exec", self.name] + list(argv)

    def exec(self, argv, check=True, **kw):
        return run(self.argv(argv), check=check, **kw)

    def close(self):
        # Ends whatever still runs inside (daemonised wireguard-go, listeners), then the namespace.
        pids = run(["ip", "netns", "pids", self.name], check=False).split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ValueError, ProcessLookupError):
                pass
        run(["ip", "netns", "del", self.name], check=False)


def veth(a, a_if, b, b_if):
    tmp = "qv%d" % os.getpid()
    run(["ip", "link", "add", tmp + "a", "netns", a.name, "type", "veth", "peer", "name",
         tmp + "b", "netns", b.name])
    a.exec(["ip", "link", "set", tmp + "a", "name", a_if])
    b.exec(["ip", "link", "set", tmp + "b", "name", b_if])
    a.exec(["ip", "link", "set", a_if, "up"])
    b.exec(["ip", "link", "set", b_if, "up"])


def address(ns, ifname, cidr):
    extra = ["nodad"] if ":" in cidr else []
    ns.exec(["ip", "address", "add", cidr, "dev", ifname] + extra)


class Listener:
    """A UDP listener inside a namespace (nettool.py listen); datagrams come back as dicts."""

    def __init__(self, ns, binds):
        self.proc = subprocess.Popen(
            ns.argv([PYTHON, os.path.join(HERE, "nettool.py"), "listen"] + list(binds)),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.close()
            raise AssertionError("listener did not start")
        self.got = []

    def wait_for(self, payload):
        """Reads datagrams until one carries payload; returns everything read so far."""
        while not any(d["payload"] == payload for d in self.got):
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("listener ended before " + payload)
            self.got.append(json.loads(line))
        return self.got

    def payloads(self):
        return [d["payload"] for d in self.got]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stdin.close()


class TcpListener:
    """TCP listeners inside a namespace (nettool.py tcplisten) that accept and close at once."""

    def __init__(self, ns, binds):
        self.proc = subprocess.Popen(
            ns.argv([PYTHON, os.path.join(HERE, "nettool.py"), "tcplisten"] + list(binds)),
            stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.close()
            raise AssertionError("TCP listener did not start")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def connect(ns, src, dst, port):
    """"open", "refused" or "timeout": what a TCP connection from src to dst:port meets."""
    return ns.exec([PYTHON, os.path.join(HERE, "nettool.py"), "connect", src, dst,
                    str(port)]).strip()


def send(ns, src, dst, port, payload, src_port=0):
    ns.exec([PYTHON, os.path.join(HERE, "nettool.py"), "send", src, str(src_port), dst, str(port),
             payload])


ENDPOINT = "200:aaaa::1"
NETWORK_SETTINGS = {"port": 51840, "endpoint": ENDPOINT, "server": "10.89.0.1",
                    "subnet": "10.89.0.0/24"}


class ServerLab(unittest.TestCase):
    """Each test gets a private root and a small network:
      srv  the server: uplink wan0 (10.200.0.1/24, fd00:8::1/64, default route to inet) and the
           Yggdrasil interface ygg0, a bridge holding 200:aaaa::1 and 200:aaaa::2 (/7),
           fd00:9::1/64 and 10.201.0.1/24, whose ports lead to the overlay peers
      inet the internet side of the uplink: 10.200.0.2/24, fd00:8::2/64 and 200:bbbb::2/128
      peers made by add_overlay_peer: 200:cN::1/7, fd00:9::cN/64, 10.201.0.N+1/24 behind ygg0"""

    def setUp(self):
        self.root = PrivateRoot()
        self.addCleanup(self.root.close)
        self.srv = self.netns("srv")
        self.inet = self.netns("inet")
        veth(self.srv, "wan0", self.inet, "eth0")
        for cidr in ("10.200.0.1/24", "fd00:8::1/64"):
            address(self.srv, "wan0", cidr)
        for cidr in ("10.200.0.2/24", "fd00:8::2/64", "200:bbbb::2/128"):
            address(self.inet, "eth0", cidr)
        self.srv.exec(["ip", "route", "add", "default", "via", "10.200.0.2"])
        self.inet.exec(["ip", "-6", "route", "add", "200::/7", "via", "fd00:8::1"])
        self.srv.exec(["ip", "link", "add", "ygg0", "type", "bridge"])
        self.srv.exec(["ip", "link", "set", "ygg0", "up"])
        for cidr in (ENDPOINT + "/7", "200:aaaa::2/7", "fd00:9::1/64", "10.201.0.1/24"):
            address(self.srv, "ygg0", cidr)
        self.srv.exec(["sysctl", "-q", "-w", "net.ipv4.ip_forward=0"])
        self.peers = []

    def netns(self, tag):
        ns = Netns(tag)
        self.addCleanup(ns.close)
        return ns

    def add_overlay_peer(self):
        n = len(self.peers) + 1
        ns = self.netns("c%d" % n)
        veth(self.srv, "p%d" % n, ns, "eth0")
        self.srv.exec(["ip", "link", "set", "p%d" % n, "master", "ygg0"])
        for cidr in ("200:c%d::1/7" % n, "fd00:9::c%d/64" % n, "10.201.0.%d/24" % (n + 1)):
            address(ns, "eth0", cidr)
        self.peers.append(ns)
        return ns

    def write_file(self, path, text, mode=0o600):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)

    def listener(self, ns, binds):
        lis = Listener(ns, binds)
        self.addCleanup(lis.close)
        return lis

    def firewall_text(self):
        """The server's rules of the tables the hook uses, both families, without counters."""
        return "".join(self.srv.exec([prog, "-w", "5", "-t", table, "-S"])
                       for prog, table in (("iptables", "filter"), ("iptables", "nat"),
                                           ("ip6tables", "filter")))

    def forwarding(self):
        return self.srv.exec(["sysctl", "-n", "net.ipv4.ip_forward"]).strip()
