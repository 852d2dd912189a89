# SPDX-License-Identifier: GPL-3.0-or-later
"""What the installer's tests share: a private server with real ip, ss, wg, wg-quick (wireguard-go), gpg,
iptables and the network hook; stand-ins for apt-get, systemctl, curl, yggdrasil(ctl), which keep
the Yggdrasil package's layout (unit, configuration file, admin socket); the requests of
clients and the constants of the installer's answers."""
import base64
import fcntl
import glob
import json
import os
import re
import secrets
import shutil
import subprocess
import unittest

import sandbox
from sandbox import ENDPOINT, HOOK, INSTALLER, PYTHON

REPO_URL = "https://neilalexander.s3.dualstack.eu-west-2.amazonaws.com/deb/"
STAGE_PACKAGES = "Установка WireGuard и проверка сервера…"
STAGE_YGGDRASIL = "Установка Yggdrasil из подписанного официального репозитория…"
STAGE_WIREGUARD = "Настройка отдельного интерфейса и клиента WireGuard…"
LOCK = "/run/quorval/install.lock"
LOCK_UNSAFE = "Блокировка /run/quorval/install.lock небезопасна: это не обычный файл root."
REVOKED = "Это устройство отозвано на сервере; установите Quorval заново с нового устройства."
UNKNOWN_DEVICE = "Устройство не найдено на сервере."
GENERAL = "Сервер не завершил установку. Проверьте журнал yggdrasil/WireGuard и доступ в интернет."
DROPIN = "/etc/systemd/system/wg-quick@quorvals.service.d/yggdrasil.conf"
PEERS = ["tls://[200:c1::1]:12345", "tcp://198.51.100.7:443"]
# The Yggdrasil package's layout.
YGG_CONF = "/etc/yggdrasil/yggdrasil.conf"
LEGACY_CONF = "/etc/yggdrasil.conf"
UNIT = "/lib/systemd/system/yggdrasil.service"
UNIT_DROPINS = "/etc/systemd/system/yggdrasil.service.d"
NO_PEER_UP = ("Yggdrasil не подключился ни к одному пиру. Проверьте адреса пиров и доступ "
              "сервера в интернет.")
PEERS_NOT_TAKEN = "Yggdrasil не принял пиры. Проверьте, какой файл настроек читает yggdrasil.service."
SELF_NOT_LISTENING = ("Пиры указывают на этот сервер, но Yggdrasil не принимает на них "
                      "подключения. Проверьте Listen в настройках Yggdrasil.")
# An administrator's configuration: HJSON with comments and an admin socket of its own.
ADMIN_HJSON = """{
  # my node -- keep this key!
  PrivateKey: %s
  // no peers yet
  Peers: []
  /* listeners */
  Listen: [
    tls://0.0.0.0:17001
  ]
  AdminListen: unix:///run/yggdrasil/admin.sock
  IfName: ygg-own
}
""" % ("2a" * 64)

with open(HOOK, "rb") as f:
    HOOK_BYTES = f.read()


def command_failed(name):
    return "Не выполнена команда " + name + ". Проверьте пакеты, сеть и права сервера."


def wg_key():
    return sandbox.run(["wg", "genkey"]).strip()


def wg_pub(private):
    return sandbox.run(["wg", "pubkey"], input=(private + "\n").encode()).strip()


class Client:
    def __init__(self, client_id=None):
        self.id = client_id or secrets.token_hex(16)
        self.private = wg_key()
        self.public = wg_pub(self.private)
        self.psk = wg_key()

    def request(self, **override):
        req = {"client_public_key": self.public, "hook": base64.b64encode(HOOK_BYTES).decode(),
               "id": self.id, "peers": PEERS, "preshared_key": self.psk}
        req.update(override)
        return req


def encode(request):
    return json.dumps(request, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class InstallerTest(sandbox.ServerLab):
    def setUp(self):
        super().setUp()
        self.fake = self.root.path("fake")
        self.bin = os.path.join(self.fake, "bin")
        os.makedirs(self.bin)
        standin = os.path.join(self.fake, "standins.py")
        with open(os.path.join(sandbox.HERE, "standins.py"), encoding="utf-8") as f:
            self.write_file(standin, "#!" + PYTHON + "\n" + f.read(), mode=0o755)
        for prog in ("apt-get", "systemctl", "curl"):
            os.symlink(standin, os.path.join(self.bin, prog))
        self.set_fake("ygg-address", ENDPOINT)
        self.remove_yggdrasil()
        self.home = self.root.path("home")
        os.makedirs(self.home, mode=0o700)
        self.tmp = self.root.path("tmp")
        os.makedirs(self.tmp, mode=0o1777)
        self.installer = INSTALLER

    def remove_yggdrasil(self):
        """A server without Yggdrasil (whatever this machine has), its node not running."""
        for path in ("/usr/bin/yggdrasil", "/usr/bin/yggdrasilctl", "/usr/local/bin/yggdrasil",
                     "/usr/local/bin/yggdrasilctl", UNIT, "/etc/systemd/system/yggdrasil.service",
                     UNIT_DROPINS, "/etc/yggdrasil", LEGACY_CONF, "/run/yggdrasil",
                     os.path.join(self.fake, "node.json")):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)
        for name in ("peers-down", "peers-late", "getpeers-count", "getself-answers"):
            if os.path.exists(os.path.join(self.fake, name)):
                os.unlink(os.path.join(self.fake, name))

    def set_fake(self, name, value=""):
        self.write_file(os.path.join(self.fake, name), value)

    def fake_setting(self, name):
        try:
            with open(os.path.join(self.fake, name), encoding="utf-8") as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def env(self, path=None):
        return dict(os.environ, QUORVAL_FAKE_DIR=self.fake, HOME=self.home, TMPDIR=self.tmp,
                    PATH=path or ":".join([self.bin, "/usr/local/sbin", "/usr/local/bin",
                                           "/usr/sbin", "/usr/bin", "/sbin", "/bin"]))

    def installer_argv(self, prefix=(), inline=False):
        if inline:  # as the core starts it: the script text is the argument of python3 -c
            with open(self.installer, encoding="utf-8") as f:
                return self.srv.argv(list(prefix) + [PYTHON, "-c", f.read()])
        return self.srv.argv(list(prefix) + [PYTHON, self.installer])

    def install(self, request, prefix=(), path=None, inline=False, extra_env=None):
        """Runs the installer; returns (status, decoded output lines)."""
        if isinstance(request, dict):
            request = encode(request)
        if isinstance(request, str):
            request = request.encode("utf-8")
        proc = subprocess.run(self.installer_argv(prefix, inline), input=request,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=dict(self.env(path), **(extra_env or {})))
        lines = proc.stdout.decode("utf-8").splitlines()
        objs = [json.loads(line) for line in lines]
        # The interpreter's default JSON form: ", " and ": ", non-ASCII as \u escapes.
        self.assertEqual(lines, [json.dumps(o) for o in objs])
        return proc.returncode, objs

    def assert_error(self, outcome, message):
        status, objs = outcome
        self.assertEqual(status, 1, objs)
        self.assertEqual(objs[-1], {"error": message})
        self.assertTrue(all(list(o) == ["stage"] for o in objs[:-1]), objs)

    def assert_result(self, outcome, address):
        status, objs = outcome
        self.assertEqual(status, 0, objs)
        result = objs[-1]
        self.assertEqual(result, {"server_ygg": ENDPOINT, "port": 51840, "address": address,
                                  "server_public_key": self.state()["public"]})
        return [o["stage"] for o in objs[:-1]]

    def calls(self):
        try:
            with open(os.path.join(self.fake, "calls.log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def clear_calls(self):
        if os.path.exists(os.path.join(self.fake, "calls.log")):
            os.unlink(os.path.join(self.fake, "calls.log"))

    def called(self, prog, *args):
        return any(c["prog"] == prog and c["args"] == list(args) for c in self.calls())

    def state(self):
        with open("/etc/quorval/server.json", encoding="utf-8") as f:
            return json.load(f)

    def snapshot(self, paths):
        out = {}
        for p in paths:
            if os.path.exists(p):
                st = os.stat(p)
                with open(p, "rb") as f:
                    out[p] = (f.read(), st.st_mode, st.st_uid, st.st_gid)
        return out

    def existing_node(self, version="0.5.12", config=None, path=YGG_CONF):
        """A server where the Yggdrasil package was installed earlier and its node runs. config (a
        dict, or a text as an administrator wrote it) replaces the file at path, and the node is
        restarted on what its unit reads."""
        self.set_fake("ygg-version", version)
        sandbox.run([os.path.join(self.bin, "apt-get"), "install", "-y", "yggdrasil"],
                    env=self.env())
        if config is not None:
            text = config if isinstance(config, str) else json.dumps(config, indent=2) + "\n"
            self.write_file(path, text, mode=0o640)
        self.systemctl("restart", "yggdrasil")
        self.clear_calls()

    def systemctl(self, *args):
        return sandbox.run([os.path.join(self.bin, "systemctl")] + list(args), env=self.env())

    def node(self):
        """The running Yggdrasil node: the file it read, its peers, listeners and admin socket."""
        with open(os.path.join(self.fake, "node.json"), encoding="utf-8") as f:
            return json.load(f)

    def backups(self, path):
        return sorted(glob.glob(path + ".quorval-*"))

    def patch_installer(self, old, new):
        """Runs a copy of the installer with one line changed."""
        with open(self.installer, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(old, text)
        copy = self.root.path("quorval-server-install.py")
        self.write_file(copy, text.replace(old, new), mode=0o755)
        self.installer = copy

    def server_peers(self):
        return set(self.srv.exec(["wg", "show", "quorvals", "peers"]).split())

    def handshakes(self):
        out = self.srv.exec(["wg", "show", "quorvals", "latest-handshakes"])
        return dict(line.split("\t") for line in out.strip().splitlines())

    # The test repository signing key, made here with real gpg.
    def make_repo_key(self, extra_key=False):
        home = self.root.path("gnupg")
        os.makedirs(home, mode=0o700)
        env = dict(os.environ, GNUPGHOME=home)
        self.addCleanup(sandbox.run, ["gpgconf", "--kill", "all"], check=False, env=env)
        names = ["Quorval Test Repository <repo@example.invalid>"]
        if extra_key:
            names.append("Someone Else <other@example.invalid>")
        for name in names:
            sandbox.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", name, "ed25519",
                         "sign", "never"], env=env)
        listing = sandbox.run(["gpg", "--batch", "--with-colons", "--list-keys", names[0]], env=env)
        fingerprint = re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M).group(1)
        armored = sandbox.run(["gpg", "--batch", "--armor", "--export"], env=env)
        self.set_fake("key.asc", armored)
        return fingerprint

    def trust_key(self, fingerprint):
        """A copy of the installer that expects the test key's fingerprint."""
        self.patch_installer('REPO_KEY_FINGERPRINT = "1C5162E133015D81A811239D1840CDAC6011C5EA"',
                             'REPO_KEY_FINGERPRINT = "%s"' % fingerprint)

    def fresh_server_install(self, client):
        self.trust_key(self.make_repo_key())
        return self.install(client.request())

    # A client of the tunnel in its own namespace, with wireguard-go, reaching the server over ygg0.
    def connect(self, ns, client, result):
        keys = self.root.path("keys-" + client.id)
        os.makedirs(keys, mode=0o700)
        for name, value in (("private", client.private), ("psk", client.psk)):
            self.write_file(os.path.join(keys, name), value + "\n")
        # UAPI sockets share the private /run: one device name per client.
        wgc = "wgc" + result["address"].split("/")[0].split(".")[-1]
        ns.exec(["wireguard-go", wgc])
        ns.exec(["wg", "set", wgc, "private-key", os.path.join(keys, "private"),
                 "peer", result["server_public_key"],
                 "preshared-key", os.path.join(keys, "psk"),
                 "endpoint", "[%s]:%d" % (result["server_ygg"], result["port"]),
                 "allowed-ips", "10.89.0.0/24,10.200.0.0/24,169.254.169.254/32"])
        ns.exec(["ip", "address", "add", result["address"], "dev", wgc])
        ns.exec(["ip", "link", "set", wgc, "mtu", "1200", "up"])
        ns.exec(["ip", "route", "add", "10.89.0.0/24", "dev", wgc])
        ns.exec(["ip", "route", "add", "10.200.0.0/24", "dev", wgc])
        ns.exec(["ip", "route", "add", "169.254.169.254/32", "dev", wgc])
        for _ in range(30):
            ping = subprocess.run(ns.argv(["ping", "-c", "1", "-W", "2", "10.89.0.1"]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if ping.returncode == 0:
                return
        self.fail("client %s never reached the server through the tunnel" % result["address"])
