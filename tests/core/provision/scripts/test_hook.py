# SPDX-License-Identifier: GPL-3.0-or-later
"""The server network hook against real iptables/ip6tables, ip and sysctl in namespaces."""
import json
import os
import shutil
import subprocess
import unittest

import sandbox
from sandbox import ENDPOINT, HOOK, NETWORK_SETTINGS, PYTHON

UP_NOTE = "WireGuard принимает UDP только через Yggdrasil; IPv4 NAT включён для клиентов Quorval."
FORWARD_HINT = ("До Quorval ip_forward был 0. Сейчас оставлен 1; при необходимости верните: "
                "sudo sysctl -w net.ipv4.ip_forward=0")
RUNTIME = "/run/quorval/server.json"


class HookTest(sandbox.ServerLab):
    def setUp(self):
        super().setUp()
        self.overlay = self.add_overlay_peer()
        # The WireGuard interface itself is not needed for the input rules; a TUN device carries its name.
        self.srv.exec(["ip", "tuntap", "add", "dev", "quorvals", "mode", "tun"])
        self.srv.exec(["ip", "link", "set", "quorvals", "up"])
        sandbox.address(self.srv, "quorvals", "10.89.0.1/24")
        self.write_settings(NETWORK_SETTINGS)

    def write_settings(self, settings):
        self.write_file("/etc/quorval/network.json", json.dumps(settings) + "\n")

    def hook(self, *args, env=None):
        proc = subprocess.run(self.srv.argv([PYTHON, HOOK] + list(args)), capture_output=True,
                              text=True, env=env)
        return proc.returncode, proc.stdout, proc.stderr

    def assert_no_hook_state(self):
        self.assertNotIn("QUORVAL_", self.firewall_text())
        self.assertFalse(os.path.exists(RUNTIME))

    # Datagrams to the server: (name, namespace attribute, source, destination, port, passes when up).
    PROBES = [
        ("v4-wan", "inet", "10.200.0.2", "10.200.0.1", 51840, False),
        ("v4-ygg", "overlay", "10.201.0.2", "10.201.0.1", 51840, False),
        ("v4-tunnel-address", "inet", "10.200.0.2", "10.89.0.1", 51840, False),
        ("v6-overlay", "overlay", "200:c1::1", ENDPOINT, 51840, True),
        ("v6-not-overlay-source", "overlay", "fd00:9::c1", ENDPOINT, 51840, False),
        ("v6-other-address", "overlay", "200:c1::1", "200:aaaa::2", 51840, False),
        ("v6-wrong-interface", "inet", "200:bbbb::2", ENDPOINT, 51840, False),
        ("v4-other-port", "inet", "10.200.0.2", "10.200.0.1", 51841, True),
        ("v6-other-port", "inet", "fd00:8::2", "fd00:8::1", 51841, True),
        ("v6-overlay-other-port", "overlay", "200:c1::1", ENDPOINT, 51841, False),
    ]

    def probe(self):
        """Sends every probe, each followed by a marker on the same path to port 51841 (never
        filtered); returns the probe names that arrived. A marker queues behind its probe (same
        route, same neighbour entry), so once every marker is in, a missing probe was dropped."""
        self.inet.exec(["ip", "route", "replace", "10.89.0.0/24", "via", "10.200.0.1"])
        lis = sandbox.Listener(self.srv, ["0.0.0.0:51840", "0.0.0.0:51841", "[::]:51840",
                                          "[::]:51841"])
        try:
            up = os.path.exists(RUNTIME)
            for name, where, src, dst, port, _ in self.PROBES:
                sandbox.send(getattr(self, where), src, dst, port, name)
                if up and where == "overlay" and ":" in dst:
                    # While up, the overlay takes new datagrams only on WireGuard's port.
                    sandbox.send(self.overlay, "200:c1::1", ENDPOINT, 51840, "m-" + name)
                else:
                    sandbox.send(getattr(self, where), src, dst, 51841, "m-" + name)
            for name, *_ in self.PROBES:
                lis.wait_for("m-" + name)
            return {p for p in lis.payloads() if not p.startswith("m-")}
        finally:
            lis.close()

    def test_up_guards_the_port_and_down_removes_exactly_what_up_made(self):
        every = {p[0] for p in self.PROBES}
        self.assertEqual(self.probe(), every, "before up every probe must arrive")
        before = self.firewall_text()

        status, out, err = self.hook("up")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.strip(), UP_NOTE)
        self.assertEqual(self.forwarding(), "1")
        self.assertEqual(self.probe(), {p[0] for p in self.PROBES if p[5]})
        with open(RUNTIME) as f:
            state = json.load(f)
        self.assertEqual(os.stat(RUNTIME).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat("/run/quorval").st_mode & 0o777, 0o700)
        self.assertEqual([e[2] for e in state["plan"]],
                         ["QUORVAL_IN4", "QUORVAL_IN6", "QUORVAL_YGG", "QUORVAL_FWD",
                          "QUORVAL_NAT"])
        self.assertEqual(state["plan"][3][5][0],
                         ["-i", "quorvals", "-d", "169.254.0.0/16", "-j", "DROP"])
        self.assertIn(["-i", "ygg0", "-s", "200::/7", "-d", ENDPOINT, "-j", "ACCEPT"],
                      state["plan"][1][5])
        self.assertIn(["-s", "10.89.0.0/24", "-o", "wan0", "-j", "MASQUERADE"], state["plan"][4][5])
        self.assertEqual(state["ip_forward_before"], "0")

        # A second up refuses on the leftover state and leaves the first one's rules alone.
        rules_up = self.firewall_text()
        status, _, err = self.hook("up")
        self.assertEqual(status, 1)
        self.assertEqual(err.strip(), "Quorval network: Осталось состояние предыдущего сеанса "
                         "/run/quorval/server.json; проверьте wg-quick@quorvals.")
        self.assertEqual(self.firewall_text(), rules_up)

        status, out, err = self.hook("down")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.strip(), FORWARD_HINT)
        self.assertEqual(self.firewall_text(), before)
        self.assert_no_hook_state()
        self.assertEqual(self.forwarding(), "1", "down leaves forwarding on")
        self.assertEqual(self.probe(), every)

        # down again: nothing to do, nothing printed.
        self.assertEqual(self.hook("down"), (0, "", ""))

    def tcp(self, ns, src, dst, port):
        return sandbox.connect(ns, src, dst, port)

    def test_over_the_overlay_only_wireguard_icmp_and_the_ssh_port_open(self):
        self.write_settings(dict(NETWORK_SETTINGS, ssh_port=2200))
        services = sandbox.TcpListener(self.srv, ["[::]:2200", "[::]:2201", "[::]:2222"])
        self.addCleanup(services.close)
        outside = sandbox.TcpListener(self.overlay, ["[200:c1::1]:7100"])
        self.addCleanup(outside.close)
        stranger = ("200:c1::1", ENDPOINT)
        self.assertEqual(self.tcp(self.overlay, *stranger, 2222), "open")

        self.assertEqual(self.hook("up")[0], 0)
        cases = [
            ("a service of the server over the overlay", self.overlay, stranger, 2222, "timeout"),
            ("the installation's SSH port", self.overlay, stranger, 2200, "open"),
            ("another SSH-like port", self.overlay, stranger, 2201, "timeout"),
            ("the server's other overlay address", self.overlay, ("200:c1::1", "200:aaaa::2"),
             2222, "timeout"),
            ("the same service over the uplink", self.inet, ("fd00:8::2", "fd00:8::1"), 2222,
             "open"),
            # The server's own connections out over the overlay get their answers.
            ("the server dialling out", self.srv, (ENDPOINT, "200:c1::1"), 7100, "open"),
        ]
        for name, ns, (src, dst), port, want in cases:
            with self.subTest(name):
                self.assertEqual(self.tcp(ns, src, dst, port), want)
        ping = subprocess.run(self.overlay.argv(["ping", "-6", "-c", "1", "-W", "3", ENDPOINT]),
                              stdout=subprocess.DEVNULL)
        self.assertEqual(ping.returncode, 0, "ICMPv6 answers over the overlay")
        self.assertEqual(self.probe(), {p[0] for p in self.PROBES if p[5]})

        # reload takes new settings at once; the same settings change nothing.
        rules = self.firewall_text()
        self.assertEqual(self.hook("reload"), (0, "", ""))
        self.assertEqual(self.firewall_text(), rules)
        self.write_settings(dict(NETWORK_SETTINGS, ssh_port=2201))
        self.assertEqual(self.hook("reload"), (0, "", ""))
        self.assertEqual(self.tcp(self.overlay, *stranger, 2201), "open")
        self.assertEqual(self.tcp(self.overlay, *stranger, 2200), "timeout")
        with open(RUNTIME) as f:
            state = json.load(f)
        self.assertIn(["-p", "tcp", "--dport", "2201", "-j", "RETURN"], state["plan"][2][5])
        self.assertEqual(state["ip_forward_before"], "0", "reload keeps what up found")

        self.assertEqual(self.hook("down")[0], 0)
        self.assert_no_hook_state()
        self.assertEqual(self.tcp(self.overlay, *stranger, 2222), "open")

    def test_reload_without_a_running_set_up_brings_it_up(self):
        status, out, _ = self.hook("reload")
        self.assertEqual((status, out.strip()), (0, UP_NOTE))
        self.assertIn("-N QUORVAL_YGG", self.firewall_text())
        self.assertEqual(self.tcp(self.overlay, "200:c1::1", ENDPOINT, 22), "timeout")

    def test_a_failed_reload_puts_the_running_rules_back(self):
        self.assertEqual(self.hook("up")[0], 0)
        rules = self.firewall_text()
        self.write_settings(dict(NETWORK_SETTINGS, ssh_port=2201))
        fake_bin = self.root.path("fake-iptables")
        os.makedirs(fake_bin)
        real = shutil.which("ip6tables")
        # An ip6tables that refuses the new SSH rule, as a broken firewall would.
        self.write_file(os.path.join(fake_bin, "ip6tables"), "\n".join([
            "#!" + PYTHON, "import os, sys",
            "if '2201' in sys.argv and '-A' in sys.argv:",
            "    sys.exit(1)",
            "os.execv(%r, ['ip6tables'] + sys.argv[1:])" % real, ""]), mode=0o755)
        env = dict(os.environ, PATH=fake_bin + ":" + os.environ["PATH"])
        status, _, err = self.hook("reload", env=env)
        self.assertEqual((status, err.strip()),
                         (1, "Quorval network: network command failed: ip6tables"))
        self.assertEqual(self.firewall_text(), rules)
        self.assertEqual(self.hook("down")[0], 0)
        self.assert_no_hook_state()

    def test_down_removes_the_stored_plan_even_after_settings_changed(self):
        self.srv.exec(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        self.assertEqual(self.hook("up")[0], 0)
        self.write_settings(dict(NETWORK_SETTINGS, port=40000, subnet="10.90.0.0/24"))
        status, out, _ = self.hook("down")
        self.assertEqual((status, out), (0, ""), "forwarding was on before: no hint")
        self.assert_no_hook_state()

    def test_a_failed_up_leaves_nothing_and_restores_forwarding(self):
        # The runtime state cannot be written: the failure comes after every chain was made.
        self.write_file("/run/quorval", "not a directory")
        status, _, err = self.hook("up")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("Quorval network: "), err)
        self.assertNotIn("QUORVAL_", self.firewall_text())
        self.assertEqual(self.forwarding(), "0")

    def test_an_interrupted_up_leaves_nothing_and_restores_forwarding(self):
        # A sysctl that delivers SIGTERM to the hook just as forwarding is switched on,
        # then does its real work.
        fake_bin = self.root.path("fake-sysctl")
        os.makedirs(fake_bin)
        self.write_file(os.path.join(fake_bin, "sysctl"), "\n".join([
            "#!" + PYTHON, "import os, signal, sys",
            "if sys.argv[1:] == ['-w', 'net.ipv4.ip_forward=1']:",
            "    os.kill(os.getppid(), signal.SIGTERM)",
            "os.execv(%r, ['sysctl'] + sys.argv[1:])" % shutil.which("sysctl"), ""]), mode=0o755)
        env = dict(os.environ, PATH=fake_bin + ":" + os.environ["PATH"])
        status, out, err = self.hook("up", env=env)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err.strip(), "Quorval network: interrupted by signal 15")
        self.assert_no_hook_state()
        self.assertEqual(self.forwarding(), "0")

    def test_refusals_change_nothing(self):
        def leftover():
            self.write_file(RUNTIME, "{}\n")

        def foreign_chain():
            self.srv.exec(["iptables", "-w", "5", "-N", "QUORVAL_FWD"])

        def address_not_ready():
            self.write_settings(dict(NETWORK_SETTINGS, endpoint="200:aaaa::99"))

        def uplink_is_tunnel():
            self.srv.exec(["ip", "route", "add", "1.1.1.1/32", "dev", "quorvals"])

        def uplink_is_ygg():
            self.srv.exec(["ip", "route", "add", "1.1.1.1/32", "dev", "ygg0"])

        def no_settings():
            os.unlink("/etc/quorval/network.json")

        def bad_settings():
            self.write_settings(dict(NETWORK_SETTINGS, endpoint="10.0.0.1"))

        cases = [
            (leftover, ["up"], "Осталось состояние предыдущего сеанса /run/quorval/server.json; "
                               "проверьте wg-quick@quorvals."),
            (foreign_chain, ["up"], "Цепочка QUORVAL_FWD уже существует; "
                                    "чужой firewall не перезаписываем."),
            (address_not_ready, ["up"], "Yggdrasil address is not ready"),
            (uplink_is_tunnel, ["up"], "Не найден обычный IPv4-выход VPS."),
            (uplink_is_ygg, ["up"], "Не найден обычный IPv4-выход VPS."),
            (None, [], "invalid action"),
            (None, ["restart"], "invalid action"),
            (None, ["up", "down"], "invalid action"),
            (no_settings, ["up"], None),
            (no_settings, ["down"], None),
            (bad_settings, ["up"], None),
        ]
        for prepare, args, message in cases:
            with self.subTest(args=args, prepare=prepare and prepare.__name__):
                if prepare:
                    prepare()
                before = self.firewall_text()
                status, out, err = self.hook(*args)
                self.assertEqual((status, out), (1, ""))
                self.assertTrue(err.startswith("Quorval network: "), err)
                if message:
                    self.assertEqual(err.strip(), "Quorval network: " + message)
                self.assertEqual(self.firewall_text(), before)
                self.assertEqual(self.forwarding(), "0")
                # Undo the preparation for the next case.
                self.srv.exec(["iptables", "-w", "5", "-X", "QUORVAL_FWD"], check=False)
                self.srv.exec(["ip", "route", "del", "1.1.1.1/32"], check=False)
                if os.path.exists(RUNTIME):
                    os.unlink(RUNTIME)
                self.write_settings(NETWORK_SETTINGS)
                self.assert_no_hook_state()

    def test_root_required(self):
        proc = subprocess.run(self.srv.argv(["setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", PYTHON, HOOK, "up"]),
                              capture_output=True, text=True)
        self.assertEqual((proc.returncode, proc.stderr.strip()),
                         (1, "Quorval network: root required"))

    def test_interface_names_found_at_run_time_are_checked(self):
        # The kernel itself refuses such names, so a stand-in ip reports them.
        fake_bin = self.root.path("fake-ip")
        os.makedirs(fake_bin)
        cases = [
            ("ygg:0", "wan0"),
            ("abcdefghijklmnop", "wan0"),  # 16 characters
            ("ygg0", "wan:0"),
            ("ygg0", "wan0wan0wan0wan0"),
            ("ygg0", ""),
        ]
        for ygg, wan in cases:
            with self.subTest(ygg=ygg, wan=wan):
                addresses = [{"ifname": ygg, "addr_info": [{"local": ENDPOINT}]}]
                routes = [{"dst": "1.1.1.1", "dev": wan}]
                self.write_file(os.path.join(fake_bin, "ip"),
                                "#!%s\nimport sys\nprint(%r if 'address' in sys.argv else %r)\n"
                                % (PYTHON, json.dumps(addresses), json.dumps(routes)), mode=0o755)
                env = dict(os.environ, PATH=fake_bin + ":" + os.environ["PATH"])
                status, _, err = self.hook("up", env=env)
                self.assertEqual((status, err.strip()), (1, "Quorval network: invalid interface"))
                self.assert_no_hook_state()


if __name__ == "__main__":
    sandbox.main_in_private_mounts()
