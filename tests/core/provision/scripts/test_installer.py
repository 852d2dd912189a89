# SPDX-License-Identifier: GPL-3.0-or-later
"""The server installer on a private server: installation, its checks and refusals, the
Yggdrasil node it configures, its lock (installer_lab.py has the server)."""
from installer_lab import *  # noqa: F401,F403 (the lab, its helpers and the answers' texts)


class RequestChecks(InstallerTest):
    def test_every_field_is_checked_before_anything_is_written(self):
        # Requests that pass the checks stop at the first apt-get, which fails here.
        self.set_fake("fail-apt")
        c = Client()
        zero = base64.b64encode(bytes(32)).decode()
        good = c.request()
        pad = 262144 - len(encode(dict(good, pad="")))
        refused_apt = command_failed("apt-get")
        cases = [
            ("request of 262,144 characters", encode(dict(good, pad="й" * pad)), refused_apt),
            ("request of 262,145 characters", encode(dict(good, pad="й" * (pad + 1))),
             "Слишком большой запрос."),
            ("16 peers", c.request(peers=["tcp://h%d:1" % i for i in range(16)]), refused_apt),
            ("17 peers", c.request(peers=["tcp://h%d:1" % i for i in range(17)]), "Неверные пиры."),
            ("no peers", c.request(peers=[]), "Неверные пиры."),
            ("peers not a list", c.request(peers="tcp://h:1"), "Неверные пиры."),
            ("peer of 2048", c.request(peers=["tcp://" + "a" * 2040 + ":1"]), refused_apt),
            ("peer of 2049", c.request(peers=["tcp://" + "a" * 2041 + ":1"]), "Неверные пиры."),
            ("peer with a line feed", c.request(peers=["tcp://h:1\nPeers: x"]), "Неверные пиры."),
            ("peer with a NUL", c.request(peers=["tcp://h:1\u0000"]), "Неверные пиры."),
            ("peer not a string", c.request(peers=[12]), "Неверные пиры."),
            ("all-zero client key", c.request(client_public_key=zero), "Неверный ключ клиента."),
            ("all-zero preshared key", c.request(preshared_key=zero), "Неверный ключ клиента."),
            ("31-byte key", c.request(client_public_key=base64.b64encode(b"k" * 31).decode()),
             "Неверный ключ клиента."),
            ("URL-safe alphabet", c.request(client_public_key=base64.urlsafe_b64encode(
                b"\xfb" * 32).decode()), "Неверный ключ клиента."),
            ("padding bits set", c.request(client_public_key=c.public[:42] + "B="
                                           if c.public[42] != "B" else c.public[:42] + "C="),
             "Неверный ключ клиента."),
            ("key with a line feed", c.request(client_public_key=c.public + "\n"),
             "Неверный ключ клиента."),
            ("key not a string", c.request(preshared_key=None), "Неверный ключ клиента."),
            ("upper-case id", c.request(id=c.id.upper() if c.id.upper() != c.id else "A" * 32),
             "Неверный идентификатор клиента."),
            ("short id", c.request(id=c.id[:31]), "Неверный идентификатор клиента."),
            ("id with a line feed", c.request(id=c.id[:31] + "\n"),
             "Неверный идентификатор клиента."),
            ("hook of 131,072 bytes", c.request(hook=base64.b64encode(b"#" * 131072).decode()),
             refused_apt),
            ("hook of 131,073 bytes", c.request(hook=base64.b64encode(b"#" * 131073).decode()),
             "Слишком большой helper."),
            ("hook not Base64", c.request(hook="not base64!"), GENERAL),
            ("hook not UTF-8", c.request(hook=base64.b64encode(b"\xff\xfe").decode()), GENERAL),
            ("missing member", {k: v for k, v in good.items() if k != "peers"}, GENERAL),
            ("not JSON", "{", GENERAL),
            ("not an object", "[]", GENERAL),
            ("sudo password line first", "secret\n" + encode(good), GENERAL),
            ("not UTF-8", b'{"id": "\xff"}', GENERAL),
        ]
        for name, request, message in cases:
            with self.subTest(name):
                self.clear_calls()
                if os.path.exists(LOCK):
                    os.unlink(LOCK)
                outcome = self.install(request)
                self.assert_error(outcome, message)
                if message == refused_apt:
                    self.assertEqual(outcome[1][0], {"stage": STAGE_PACKAGES})
                    self.assertEqual([c["prog"] for c in self.calls()], ["apt-get"])
                else:
                    self.assertEqual(len(outcome[1]), 1)
                    self.assertEqual(self.calls(), [])
                    self.assertFalse(os.path.exists(LOCK))
                self.assertFalse(os.path.exists("/etc/quorval"))
                self.assertFalse(os.path.exists("/usr/local/libexec/quorval-server-hook"))
        self.assertNotIn("secret", json.dumps(self.calls()))

    def test_started_inline_under_the_c_locale(self):
        c_locale = {"LC_ALL": "C", "LANG": "C"}
        self.assert_error(self.install(Client().request(peers=[]), inline=True,
                                       extra_env=c_locale), "Неверные пиры.")
        self.set_fake("fail-apt")
        status, objs = self.install(Client().request(), inline=True, extra_env=c_locale)
        self.assertEqual(objs[0], {"stage": STAGE_PACKAGES})

    def test_root_and_a_debian_server_are_required(self):
        c = Client()
        self.assert_error(self.install(c.request(), prefix=["setpriv", "--reuid=65534",
                                                            "--regid=65534", "--clear-groups"]),
                          "Нужен root или рабочий sudo.")
        only_systemctl = self.root.path("only-systemctl")
        os.makedirs(only_systemctl)
        os.symlink(os.path.join(self.bin, "systemctl"), os.path.join(only_systemctl, "systemctl"))
        self.assert_error(self.install(c.request(), path=only_systemctl),
                          "Поддерживаются Debian/Ubuntu с systemd.")
        self.assertEqual(self.calls(), [])


class FreshServer(InstallerTest):
    def test_first_install_sets_up_everything_and_the_client_gets_through(self):
        client = Client()
        outcome = self.fresh_server_install(client)
        stages = self.assert_result(outcome, "10.89.0.2/32")
        self.assertEqual(stages, [STAGE_PACKAGES, STAGE_YGGDRASIL, STAGE_WIREGUARD])

        state = self.state()
        self.assertEqual(list(state), ["private", "public", "peers"])
        self.assertEqual(wg_pub(state["private"]), state["public"])
        self.assertEqual(state["peers"], {client.id: {"public": client.public, "psk": client.psk,
                                                      "address": "10.89.0.2"}})
        expected_files = {
            "/etc/quorval": 0o700,
            "/etc/quorval/server.json": 0o600,
            "/etc/quorval/network.json": 0o600,
            "/etc/wireguard": 0o700,
            "/etc/wireguard/quorvals.conf": 0o600,
            DROPIN: 0o644,
            "/usr/local/libexec/quorval-server-hook": 0o755,
            "/usr/local/share/keyrings/quorval.gpg": 0o644,
            "/etc/apt/sources.list.d/quorval.list": 0o644,
            YGG_CONF: 0o640,
        }
        for path, mode in expected_files.items():
            with self.subTest(path):
                self.assertEqual(os.stat(path).st_mode & 0o7777, mode)
        with open("/etc/quorval/server.json", encoding="utf-8") as f:
            self.assertEqual(f.read(), json.dumps(state, indent=2) + "\n")
        with open("/etc/quorval/network.json", encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"port": 51840, "endpoint": "%s", "server": "10.89.0.1", '
                             '"subnet": "10.89.0.0/24"}\n' % ENDPOINT)
        with open("/etc/wireguard/quorvals.conf", encoding="utf-8") as f:
            self.assertEqual(f.read(), "\n".join([
                "[Interface]", "Address = 10.89.0.1/24", "ListenPort = 51840", "MTU = 1200",
                "PrivateKey = " + state["private"],
                "PostUp = /usr/bin/python3 /usr/local/libexec/quorval-server-hook up",
                "PostDown = /usr/bin/python3 /usr/local/libexec/quorval-server-hook down", "",
                "[Peer]", "PublicKey = " + client.public, "PresharedKey = " + client.psk,
                "AllowedIPs = 10.89.0.2/32"]) + "\n")
        # The drop-in belongs to the unit wg-quick@quorvals, where systemd reads it.
        with open(DROPIN, encoding="utf-8") as f:
            self.assertEqual(f.read(), "[Unit]\nWants=yggdrasil.service\nAfter=yggdrasil.service\n"
                             "StartLimitIntervalSec=0\n[Service]\nRestart=on-failure\n"
                             "RestartSec=10\n")
        with open("/usr/local/libexec/quorval-server-hook", "rb") as f:
            self.assertEqual(f.read(), HOOK_BYTES)
        with open("/etc/apt/sources.list.d/quorval.list", encoding="utf-8") as f:
            self.assertEqual(f.read(), "deb [signed-by=/usr/local/share/keyrings/quorval.gpg] "
                             + REPO_URL + " debian yggdrasil\n")
        keyring = sandbox.run(["gpg", "--batch", "--with-colons", "--show-keys",
                               "/usr/local/share/keyrings/quorval.gpg"], env=self.env())
        self.assertIn(self.installer_fingerprint(), keyring)
        # The node's configuration is the file the package's unit reads; the package's own
        # (HJSON with comments, made by its postinst) is kept beside it.
        with open(YGG_CONF, encoding="utf-8") as f:
            ygg = json.load(f)
        self.assertEqual((ygg["Peers"], ygg["Listen"], ygg["MulticastInterfaces"], ygg["IfName"]),
                         (PEERS, [], [], "quorval-ygg"))
        self.assertEqual(ygg["PrivateKey"], "00" * 64, "the node's own settings are kept")
        self.assertNotIn("AdminListen", ygg)
        self.assertEqual(os.stat(YGG_CONF).st_gid, os.stat("/etc/yggdrasil").st_gid)
        self.assertNotEqual(os.stat(YGG_CONF).st_gid, 0)
        self.assertFalse(os.path.exists(LEGACY_CONF))
        [backup] = self.backups(YGG_CONF)
        with open(backup, encoding="utf-8") as f:
            package_text = f.read()
        self.assertIn("# Your private key.", package_text)
        self.assertIn("PrivateKey: " + "7e" * 64, package_text)
        self.assertEqual(os.stat(backup).st_mode & 0o7777, 0o640)
        # The running node was restarted on that file: it has the peers and they are up.
        node = self.node()
        self.assertEqual((node["config"], node["peers"]), (YGG_CONF, PEERS))
        self.assertTrue(any(c["prog"] == "yggdrasilctl" and c["args"] == ["-json", "getpeers"]
                            for c in self.calls()))

        for call in [("curl", "--fail", "--location", "--connect-timeout", "20", "--max-time",
                      "120", "--output"), ("apt-get", "install", "-y", "yggdrasil"),
                     ("systemctl", "restart", "yggdrasil"),
                     ("systemctl", "enable", "--now", "yggdrasil"),
                     ("systemctl", "daemon-reload"), ("systemctl", "start", "wg-quick@quorvals"),
                     ("systemctl", "enable", "wg-quick@quorvals")]:
            with self.subTest(call=call):
                self.assertTrue(any(c["prog"] == call[0] and c["args"][:len(call) - 1]
                                    == list(call[1:]) for c in self.calls()))
        url = [c["args"][-1] for c in self.calls() if c["prog"] == "curl"]
        self.assertEqual(url, [REPO_URL + "key.txt"])
        self.assertEqual([p for p in os.listdir(self.tmp) if p.startswith("quorval-key-")], [])

        # The unit started for real: the interface is up with its hook's firewall in place.
        self.assertEqual(self.server_peers(), {client.public})
        self.assertIn("-N QUORVAL_IN6", self.firewall_text())
        c1 = self.add_overlay_peer()
        self.connect(c1, client, outcome[1][-1])

        # Clients reach the internet NATed behind the uplink's address, but not the provider's
        # metadata service beside it (a link-local address behind the uplink).
        sandbox.address(self.inet, "eth0", "169.254.169.254/32")
        self.srv.exec(["ip", "route", "add", "169.254.169.254/32", "via", "10.200.0.2"])
        inet = self.listener(self.inet, ["0.0.0.0:7000"])
        sandbox.send(c1, "10.89.0.2", "169.254.169.254", 7000, "metadata")
        sandbox.send(c1, "10.89.0.2", "10.200.0.2", 7000, "out")
        got = inet.wait_for("out")
        self.assertEqual(got[-1]["src"], "10.200.0.1")
        self.assertNotIn("metadata", [d["payload"] for d in got])
        # The server itself still reaches it: only the clients' forwarding is cut.
        self.assertEqual(sandbox.connect(self.srv, "10.200.0.1", "169.254.169.254", 9),
                         "refused")

    def installer_fingerprint(self):
        with open(self.installer, encoding="utf-8") as f:
            return re.search(r'^REPO_KEY_FINGERPRINT = "([0-9A-F]{40})"', f.read(), re.M).group(1)

    def test_further_clients_join_without_dropping_connected_ones(self):
        first, second = Client(), Client()
        first_result = self.fresh_server_install(first)[1][-1]
        c1 = self.add_overlay_peer()
        self.connect(c1, first, first_result)
        handshake = self.handshakes()[first.public]
        self.assertNotEqual(handshake, "0")

        self.clear_calls()
        outcome = self.install(second.request())
        stages = self.assert_result(outcome, "10.89.0.3/32")
        self.assertEqual(stages, [STAGE_PACKAGES, STAGE_WIREGUARD])
        self.assertFalse(self.called("systemctl", "start", "wg-quick@quorvals"))
        self.assertEqual(self.server_peers(), {first.public, second.public})
        self.assertEqual(self.handshakes()[first.public], handshake, "first client's session kept")
        self.assertEqual(sorted(os.listdir("/etc/quorval")), ["network.json", "server.json"])
        c2 = self.add_overlay_peer()
        self.connect(c2, second, outcome[1][-1])

        # A client's packets to another client are dropped. C2 hears the internet's reply to
        # its own datagram only after anything C1 sent it earlier would have come.
        to_c2 = self.listener(c2, ["10.89.0.3:7000"])
        inet = self.listener(self.inet, ["10.200.0.2:7000"])
        sandbox.send(c1, "10.89.0.2", "10.89.0.3", 7000, "from-c1")
        sandbox.send(c1, "10.89.0.2", "10.200.0.2", 7000, "c1-marker")
        inet.wait_for("c1-marker")
        sandbox.send(c2, "10.89.0.3", "10.200.0.2", 7000, "c2-out", src_port=7000)
        inet.wait_for("c2-out")
        sandbox.send(self.inet, "10.200.0.2", "10.200.0.1", 7000, "reply", src_port=7000)
        self.assertEqual([d["payload"] for d in to_c2.wait_for("reply")], ["reply"])

        # The same client again: same address, same server key, every file byte for byte.
        files = ["/etc/quorval/server.json", "/etc/quorval/network.json",
                 "/etc/wireguard/quorvals.conf", DROPIN, "/usr/local/libexec/quorval-server-hook"]
        before = self.snapshot(files)
        self.assert_result(self.install(first.request()), "10.89.0.2/32")
        self.assertEqual(self.snapshot(files), before)
        self.assertEqual(self.handshakes()[first.public], handshake)

        # The same id with another key is refused and changes nothing of the WireGuard set-up.
        impostor = Client(first.id)
        self.assert_error(self.install(impostor.request()), "Идентификатор уже занят другим ключом.")
        self.assertEqual(self.snapshot(files), before)
        self.assertEqual(self.server_peers(), {first.public, second.public})

    def test_the_ssh_port_of_an_overlay_installation_opens_at_once(self):
        def network():
            with open("/etc/quorval/network.json", encoding="utf-8") as f:
                return json.load(f)

        def overlay_rules():
            return self.srv.exec(["ip6tables", "-w", "5", "-S", "QUORVAL_YGG"])

        first = Client()
        self.trust_key(self.make_repo_key())
        self.assert_result(self.install(first.request(ssh_port=2222)), "10.89.0.2/32")
        self.assertEqual(network()["ssh_port"], 2222)
        self.assertIn("--dport 2222 -j RETURN", overlay_rules())
        # Another installation that came another way keeps it; one over another port moves it
        # on the running interface at once.
        self.assert_result(self.install(Client().request()), "10.89.0.3/32")
        self.assertEqual(network()["ssh_port"], 2222)
        self.assert_result(self.install(Client().request(ssh_port=2200)), "10.89.0.4/32")
        rules = overlay_rules()
        self.assertIn("--dport 2200 -j RETURN", rules)
        self.assertNotIn("2222", rules)
        self.assert_error(self.install(Client().request(ssh_port=70000)), GENERAL)

    def test_lowest_free_address_is_handed_out(self):
        a, b, c = Client(), Client(), Client()
        self.assert_result(self.fresh_server_install(a), "10.89.0.2/32")
        self.assert_result(self.install(b.request()), "10.89.0.3/32")
        state = self.state()
        del state["peers"][a.id]
        self.write_file("/etc/quorval/server.json", json.dumps(state, indent=2) + "\n")
        self.assert_result(self.install(c.request()), "10.89.0.2/32")
        self.assertEqual(list(self.state()["peers"]), [b.id, c.id])
        self.assertEqual(self.server_peers(), {b.public, c.public})

    def test_no_address_left_after_253_clients(self):
        self.existing_node()
        private = wg_key()
        taken = {}
        for last in range(2, 255):
            public, psk = (base64.b64encode(secrets.token_bytes(32)).decode() for _ in "ab")
            taken[secrets.token_hex(16)] = {"public": public, "psk": psk,
                                            "address": "10.89.0.%d" % last}
        state = {"private": private, "public": wg_pub(private), "peers": taken}
        os.makedirs("/etc/quorval", mode=0o700)
        self.write_file("/etc/quorval/server.json", json.dumps(state, indent=2) + "\n")
        before = self.snapshot(["/etc/quorval/server.json"])
        self.assert_error(self.install(Client().request()), "Исчерпаны адреса клиентов.")
        self.assertEqual(self.snapshot(["/etc/quorval/server.json"]), before)
        self.assertFalse(os.path.exists("/etc/wireguard/quorvals.conf"))
        self.assertFalse(self.called("systemctl", "start", "wg-quick@quorvals"))

    def test_a_failed_first_start_rolls_back(self):
        self.set_fake("fail-start")
        self.assert_error(self.fresh_server_install(Client()), command_failed("systemctl"))
        self.assertFalse(os.path.exists("/etc/wireguard/quorvals.conf"))
        self.assertFalse(os.path.exists("/etc/quorval/server.json"))
        self.assertTrue(self.called("systemctl", "stop", "wg-quick@quorvals"))
        self.assertFalse(self.called("systemctl", "enable", "wg-quick@quorvals"))
        # What comes before the transaction stays, as documented.
        for path in ("/etc/quorval/network.json", DROPIN, "/usr/local/libexec/quorval-server-hook"):
            self.assertTrue(os.path.exists(path), path)
        # The next attempt starts cleanly.
        os.unlink(os.path.join(self.fake, "fail-start"))
        self.assert_result(self.install(Client().request()), "10.89.0.2/32")

    def test_first_run_refusals(self):
        def existing_wg_config():
            self.write_file("/etc/wireguard/quorvals.conf", "[Interface]\n")
            return lambda: os.unlink("/etc/wireguard/quorvals.conf")

        def port_busy():
            lis = self.listener(self.srv, ["0.0.0.0:51840"])
            return lis.close

        def range_taken():
            self.srv.exec(["ip", "route", "add", "10.89.0.128/25", "dev", "ygg0"])
            return lambda: self.srv.exec(["ip", "route", "del", "10.89.0.128/25"])

        def single_address_taken():
            self.srv.exec(["ip", "route", "add", "10.89.0.77", "dev", "ygg0"])
            return lambda: self.srv.exec(["ip", "route", "del", "10.89.0.77"])

        self.existing_node()
        cases = [
            (existing_wg_config, "quorvals.conf уже существует и не принадлежит этой установке."),
            (port_busy, "Порт UDP 51840 уже занят."),
            (range_taken, "Сеть 10.89.0.0/24 уже занята на сервере."),
            (single_address_taken, "Сеть 10.89.0.0/24 уже занята на сервере."),
        ]
        for prepare, message in cases:
            with self.subTest(prepare.__name__):
                undo = prepare()
                self.clear_calls()
                self.assert_error(self.install(Client().request()), message)
                self.assertFalse(os.path.exists("/etc/quorval/server.json"))
                self.assertFalse(self.called("systemctl", "start", "wg-quick@quorvals"))
                if undo:
                    undo()
        self.assertEqual(self.srv.exec(["ip", "link", "show", "quorvals"], check=False).find(
            "quorvals:"), -1)


class RepositoryAndNode(InstallerTest):
    def test_repository_key_must_be_exactly_the_expected_one(self):
        cases = [("another key", False, False), ("expected key and a further one", True, True)]
        for name, extra, trust_first in cases:
            with self.subTest(name):
                fingerprint = self.make_repo_key(extra_key=extra)
                if trust_first:
                    self.trust_key(fingerprint)
                else:
                    self.installer = INSTALLER  # expects the real project's key
                self.assert_error(self.install(Client().request()),
                                  "Отпечаток ключа репозитория Yggdrasil изменился.")
                for path in ("/usr/local/share/keyrings/quorval.gpg",
                             "/etc/apt/sources.list.d/quorval.list", "/etc/quorval"):
                    self.assertFalse(os.path.exists(path), path)
                self.assertFalse(self.called("apt-get", "install", "-y", "yggdrasil"))
                self.assertEqual([p for p in os.listdir(self.tmp) if p.startswith("quorval-key-")],
                                 [])
                sandbox.run(["gpgconf", "--kill", "all"], check=False,
                            env=dict(os.environ, GNUPGHOME=self.root.path("gnupg")))
                sandbox.run(["rm", "-rf", self.root.path("gnupg")])

    def test_yggdrasil_other_than_0_5_is_left_alone(self):
        config = {"Peers": [], "PrivateKey": "11" * 64}
        self.existing_node(version="0.4.7", config=config)
        before = self.snapshot([YGG_CONF])
        self.assert_error(self.install(Client().request()), "Нужна совместимая версия Yggdrasil "
                          "0.5.x; существующий узел автоматически не обновлялся.")
        self.assertEqual(self.snapshot([YGG_CONF]), before)
        self.assertEqual(self.backups(YGG_CONF), [])
        self.assertFalse(any(c["prog"] in ("systemctl", "yggdrasilctl") for c in self.calls()))
        self.assertFalse(self.called("apt-get", "install", "-y", "yggdrasil"))

    def test_existing_node_with_peers_is_not_touched(self):
        self.existing_node(config={"Peers": ["tls://192.0.2.9:443"], "PrivateKey": "33" * 64})
        before = self.snapshot([YGG_CONF])
        # A node that is still starting: no answer, then an address outside the overlay range.
        self.set_fake("getself-answers", "not json\n{}\n{\"address\": \"fd00:9::1\"}\n")
        self.assert_result(self.install(Client().request()), "10.89.0.2/32")
        getself = [c for c in self.calls() if c["args"] == ["-json", "getself"]]
        self.assertEqual(len(getself), 4)
        self.assertEqual(self.snapshot([YGG_CONF]), before)
        self.assertEqual(self.backups(YGG_CONF), [])
        self.assertFalse(any("addpeer" in c["args"] for c in self.calls()))
        self.assertFalse(self.called("systemctl", "restart", "yggdrasil"))
        self.assertEqual(self.node()["peers"], ["tls://192.0.2.9:443"])


class PackagedNode(InstallerTest):
    """Nodes laid out as the Yggdrasil package lays them out, and as administrators change them."""

    def test_an_existing_node_without_peers_gets_them_where_its_unit_reads(self):
        def admins_hjson():
            # The package's file, rewritten by its administrator (comments, an admin socket).
            self.existing_node(config=ADMIN_HJSON)
            os.chown(YGG_CONF, 0, 4321)
            os.chmod(YGG_CONF, 0o604)
            return YGG_CONF, "unix:///run/yggdrasil/admin.sock", [LEGACY_CONF]

        def dropin_with_own_file():
            # A drop-in runs the node on a file of its own; the package's file is not read.
            self.existing_node()
            self.write_file(os.path.join(UNIT_DROPINS, "10-own.conf"),
                            "[Service]\nExecStart=\nExecStart=/usr/bin/yggdrasil -useconffile "
                            "/etc/yggdrasil/node.hjson\n", mode=0o644)
            self.write_file("/etc/yggdrasil/node.hjson", ADMIN_HJSON.replace(
                "/run/yggdrasil/admin.sock", "/run/yggdrasil/node.sock"), mode=0o640)
            self.systemctl("restart", "yggdrasil")
            self.clear_calls()
            return "/etc/yggdrasil/node.hjson", "unix:///run/yggdrasil/node.sock", [YGG_CONF]

        def legacy_file_only():
            # An older layout: the unit feeds /etc/yggdrasil.conf to the node on its input.
            self.existing_node()
            os.unlink(YGG_CONF)
            self.write_file("/etc/systemd/system/yggdrasil.service",
                            "[Service]\nRuntimeDirectory=yggdrasil\nExecStart=/bin/sh -c "
                            "'exec /usr/bin/yggdrasil -useconf < /etc/yggdrasil.conf'\n", mode=0o644)
            self.write_file(LEGACY_CONF, json.dumps({"Peers": [], "PrivateKey": "44" * 64,
                                                     "IfName": "ygg-old"}) + "\n", mode=0o600)
            self.systemctl("restart", "yggdrasil")
            self.clear_calls()
            return LEGACY_CONF, "", [YGG_CONF]

        for prepare in (admins_hjson, dropin_with_own_file, legacy_file_only):
            with self.subTest(prepare.__name__):
                self.remove_yggdrasil()
                path, admin, others = prepare()
                with open(path, encoding="utf-8") as f:
                    original = f.read()
                before = self.snapshot([path])[path]
                untouched = self.snapshot(others)
                self.assertEqual(self.node()["peers"], [])

                status, objs = self.install(Client().request())
                self.assertEqual(status, 0, objs)
                self.assertNotIn({"stage": STAGE_YGGDRASIL}, objs)

                # The file the node reads has the peers; its own settings and admin socket stay.
                with open(path, encoding="utf-8") as f:
                    ygg = json.load(f)
                self.assertEqual(ygg["Peers"], PEERS)
                self.assertEqual(ygg.get("AdminListen", ""), admin)
                key = re.search(r'PrivateKey"?\s*:\s*"?([0-9a-f]{128})', original).group(1)
                self.assertEqual(ygg["PrivateKey"], key)
                st = os.stat(path)
                self.assertEqual((st.st_mode, st.st_uid, st.st_gid), before[1:])
                self.assertEqual(self.snapshot(others), untouched)
                # The administrator's text is kept beside it, byte for byte.
                [backup] = self.backups(path)
                with open(backup, encoding="utf-8") as f:
                    self.assertEqual(f.read(), original)
                st = os.stat(backup)
                self.assertEqual((st.st_mode, st.st_uid, st.st_gid), before[1:])
                # The running node got them through its own admin socket, without a restart.
                endpoint = ["-endpoint=" + admin] if admin else []
                ctl = [c["args"] for c in self.calls() if c["prog"] == "yggdrasilctl"]
                self.assertEqual([a for a in ctl if "addpeer" in a],
                                 [["-json"] + endpoint + ["addpeer", "uri=" + p] for p in PEERS])
                self.assertTrue(all(a[:len(endpoint) + 1] == ["-json"] + endpoint for a in ctl))
                self.assertIn(["-json"] + endpoint + ["getpeers"], ctl)
                self.assertFalse(self.called("systemctl", "restart", "yggdrasil"))
                self.assertEqual(self.node()["peers"], PEERS)
                # After a restart (a reboot) the node reads the same peers on the same socket.
                self.systemctl("restart", "yggdrasil")
                self.assertEqual(self.node()["peers"], PEERS)
                self.assertEqual(self.node()["admin"],
                                 admin or "unix:///var/run/yggdrasil/yggdrasil.sock")

    def test_peers_at_this_very_server_are_left_out(self):
        with open("/etc/hosts", "a", encoding="utf-8") as f:
            f.write("10.201.0.1 vps.example.test\n")
        listening = {"Peers": [], "PrivateKey": "55" * 64, "Listen": ["tls://0.0.0.0:17001"]}
        own = ["tcp://10.200.0.1:12345", "tls://[200:aaaa::1]:443", "tls://vps.example.test:443",
               "tcp://127.0.0.1:9001", "quic://[fd00:8::1]:17001?key=" + "ab" * 32]
        socks = "socks://127.0.0.1:9050/198.51.100.8:443"
        cases = [
            # name, node's configuration, requested peers, peers given to the node, error
            ("this server's addresses and names among others", listening, own + PEERS + [socks],
             PEERS + [socks], None),
            ("only this server, where it listens", listening, ["tls://10.200.0.1:17001"], None,
             None),
            ("only this server, where it listens on another scheme", listening,
             ["tcp://10.200.0.1:17001"], None, SELF_NOT_LISTENING),
            ("only this server, where it does not listen", dict(listening, Listen=[]),
             ["tls://vps.example.test:17001"], None, SELF_NOT_LISTENING),
        ]
        for name, config, requested, given, error in cases:
            with self.subTest(name):
                self.remove_yggdrasil()
                self.existing_node(config=config)
                before = self.snapshot([YGG_CONF])
                outcome = self.install(Client().request(peers=requested))
                if error:
                    self.assert_error(outcome, error)
                else:
                    self.assertEqual(outcome[0], 0, outcome[1])
                addpeers = [c["args"][-1] for c in self.calls() if "addpeer" in c["args"]]
                if given is None:
                    # The node stays as it is: nothing to add, nothing to back up.
                    self.assertEqual(self.snapshot([YGG_CONF]), before)
                    self.assertEqual((addpeers, self.backups(YGG_CONF)), ([], []))
                    self.assertEqual(self.node()["peers"], [])
                else:
                    with open(YGG_CONF, encoding="utf-8") as f:
                        self.assertEqual(json.load(f)["Peers"], given)
                    self.assertEqual(addpeers, ["uri=" + p for p in given])
                    self.assertEqual(self.node()["peers"], given)

    def test_the_node_must_take_the_peers_and_connect(self):
        self.trust_key(self.make_repo_key())
        self.patch_installer("YGG_PEER_TRIES = 60", "YGG_PEER_TRIES = 4")

        def no_peer_comes_up():
            self.existing_node()
            self.set_fake("peers-down", "*")

        def own_peers_all_down():
            self.existing_node(config={"Peers": ["tls://192.0.2.9:443"], "PrivateKey": "33" * 64})
            self.set_fake("peers-down", "*")

        def a_peer_comes_up_late():
            self.existing_node()
            self.set_fake("peers-down", PEERS[0])
            self.set_fake("peers-late", "2")

        def unit_reads_another_file():
            # Left from an earlier installation: a drop-in feeding the node another file.
            self.write_file(os.path.join(UNIT_DROPINS, "override.conf"),
                            "[Service]\nExecStart=\nExecStart=/bin/sh -c 'exec /usr/bin/yggdrasil "
                            "-useconf < /etc/yggdrasil/other.conf'\n", mode=0o644)
            os.makedirs("/etc/yggdrasil")
            self.write_file("/etc/yggdrasil/other.conf", '{"Peers": []}\n')

        def new_node():
            pass

        cases = [
            # what the server is like, the requested peers, the message (None: success)
            (no_peer_comes_up, PEERS, NO_PEER_UP),
            (own_peers_all_down, PEERS, NO_PEER_UP),
            (a_peer_comes_up_late, PEERS, None),
            (unit_reads_another_file, PEERS, PEERS_NOT_TAKEN),
            (new_node, ["tcp://10.200.0.1:12345"], SELF_NOT_LISTENING),  # a new node does not listen
        ]
        for prepare, requested, error in cases:
            with self.subTest(prepare.__name__):
                self.remove_yggdrasil()
                prepare()
                status, objs = self.install(Client().request(peers=requested))
                if error is None:
                    self.assertEqual(status, 0, objs)
                    self.assertGreaterEqual(int(self.fake_setting("getpeers-count")), 3)
                    continue
                # A clear message, and no result that would make a profile.
                self.assert_error((status, objs), error)
                self.assertFalse(any("server_ygg" in o for o in objs))
                self.assertNotIn({"stage": STAGE_WIREGUARD}, objs)


class Concurrency(InstallerTest):
    def test_the_lock_serialises_two_runs(self):
        self.existing_node()
        a, b = Client(), Client()
        # Hold the lock so that both runs queue behind it, then let them go.
        os.makedirs("/run/quorval", mode=0o700, exist_ok=True)
        fd = os.open(LOCK, os.O_WRONLY | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        procs = [subprocess.Popen(self.installer_argv(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=self.env()) for _ in (a, b)]
        outs = []
        try:
            for proc, client in zip(procs, (a, b)):
                proc.stdin.write(encode(client.request()).encode())
                proc.stdin.close()
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
            os.close(fd)
            for proc in procs:
                outs.append((proc.wait(), [json.loads(l) for l in proc.stdout.read().splitlines()]))
                proc.stdout.close()
        self.assertEqual([o[0] for o in outs], [0, 0], outs)
        self.assertEqual(sorted(o[1][-1]["address"] for o in outs), ["10.89.0.2/32", "10.89.0.3/32"])
        self.assertEqual(self.server_peers(), {a.public, b.public})
        # The runs did not interleave: each run's commands form one block.
        runs = [c["run"] for c in self.calls()]
        blocks = [r for i, r in enumerate(runs) if i == 0 or runs[i - 1] != r]
        self.assertEqual(len(blocks), 2, blocks)


class Lock(InstallerTest):
    def test_a_local_user_cannot_stall_the_installer(self):
        self.existing_node()
        # Whatever a user can make: the former lock in the world-writable /run/lock, held.
        holder = subprocess.Popen(self.srv.argv([
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PYTHON, "-c",
            "import fcntl, os, sys, time\n"
            "fd = os.open('/run/lock/quorval.lock', os.O_WRONLY | os.O_CREAT, 0o666)\n"
            "fcntl.flock(fd, fcntl.LOCK_EX)\n"
            "for path in ('/run/quorval', '/run/quorval/install.lock'):\n"
            "    try:\n"
            "        os.open(path, os.O_WRONLY | os.O_CREAT, 0o666) if '.lock' in path "
            "else os.mkdir(path)\n"
            "        print('made ' + path, flush=True)\n"
            "    except OSError:\n"
            "        pass\n"
            "print('held', flush=True)\n"
            "time.sleep(120)\n"]), stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        proc = subprocess.run(self.installer_argv(), input=encode(Client().request()).encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env(),
                              timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        info = os.lstat(LOCK)
        self.assertEqual((info.st_uid, info.st_mode & 0o7777), (0, 0o600))
        self.assertEqual(os.stat("/run/quorval").st_mode & 0o777, 0o700)

    def test_a_lock_that_is_not_roots_own_file_is_refused(self):
        def symlink():
            os.symlink("/etc/passwd", LOCK)

        def foreign_owner():
            self.write_file(LOCK, "")
            os.chown(LOCK, 65534, 65534)

        def fifo():
            os.mkfifo(LOCK, 0o600)

        def directory_of_another_user():
            os.rmdir("/run/quorval")
            os.mkdir("/run/quorval", 0o777)
            os.chown("/run/quorval", 65534, 65534)

        for prepare in (symlink, foreign_owner, fifo, directory_of_another_user):
            with self.subTest(prepare.__name__):
                shutil.rmtree("/run/quorval", ignore_errors=True)
                os.makedirs("/run/quorval", mode=0o700)
                prepare()
                self.clear_calls()
                self.assert_error(self.install(Client().request()), LOCK_UNSAFE)
                self.assertEqual(self.calls(), [])
        with open("/etc/passwd", encoding="utf-8") as f:
            self.assertIn("root:", f.read())


if __name__ == "__main__":
    sandbox.main_in_private_mounts()
