#!/usr/bin/env python3
# Quorval server installer. Reads one JSON request on standard input, makes this Debian/Ubuntu
# server a WireGuard endpoint (interface quorvals) reachable only through Yggdrasil, registers
# the client and answers with JSON lines: stages, then the result or an error.
import base64
import binascii
import fcntl
import grp
import io
import ipaddress
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The Yggdrasil project's signed Debian repository and the fingerprint its signing key must carry.
REPO_URL = "https://neilalexander.s3.dualstack.eu-west-2.amazonaws.com/deb/"
REPO_KEY_FINGERPRINT = "1C5162E133015D81A811239D1840CDAC6011C5EA"

STATE_DIR = "/etc/quorval"
STATE_PATH = STATE_DIR + "/server.json"
NETWORK_PATH = STATE_DIR + "/network.json"
WG_INTERFACE = "quorvals"
WG_PORT = 51840
WG_DIR = "/etc/wireguard"
WG_CONFIG = WG_DIR + "/quorvals.conf"
WG_UNIT = "wg-quick@quorvals"
DROPIN_DIR = "/etc/systemd/system/wg-quick@quorvals.service.d"
DROPIN_PATH = DROPIN_DIR + "/yggdrasil.conf"
SERVER_ADDRESS = "10.89.0.1"
CLIENT_NETWORK = ipaddress.IPv4Network("10.89.0.0/24")
MTU = 1200
LOCK_PATH = "/run/lock/quorval.lock"
HOOK_DIR = "/usr/local/libexec"
HOOK_PATH = HOOK_DIR + "/quorval-server-hook"
KEYRING_DIR = "/usr/local/share/keyrings"
KEYRING_PATH = KEYRING_DIR + "/quorval.gpg"
APT_SOURCE = "/etc/apt/sources.list.d/quorval.list"
YGG_CONFIG = "/etc/yggdrasil.conf"
YGG_IFNAME = "quorval-ygg"
YGG_NETWORK = ipaddress.IPv6Network("200::/7")
YGG_ADDRESS_TRIES = 60

MAX_REQUEST = 262144
MAX_HOOK = 131072
MAX_PEERS = 16
MAX_PEER_LENGTH = 2048

STAGE_PACKAGES = "Установка WireGuard и проверка сервера…"
STAGE_YGGDRASIL = "Установка Yggdrasil из подписанного официального репозитория…"
STAGE_WIREGUARD = "Настройка отдельного интерфейса и клиента WireGuard…"

GENERAL_ERROR = ("Сервер не завершил установку. Проверьте журнал yggdrasil/WireGuard "
                 "и доступ в интернет.")
DROPIN_TEXT = ("[Unit]\nWants=yggdrasil.service\nAfter=yggdrasil.service\nStartLimitIntervalSec=0\n"
               "[Service]\nRestart=on-failure\nRestartSec=10\n")

_HEX_ID = re.compile(r"[0-9a-f]{32}")
_BASE64 = re.compile(r"[A-Za-z0-9+/]*={0,2}")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


class InstallError(Exception):
    """A failure whose text is meant for the user."""


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def run(argv, input_text=None, check=True):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    try:
        proc = subprocess.run(
            argv, env=env, check=False,
            input=None if input_text is None else input_text.encode("utf-8"),
            stdin=subprocess.DEVNULL if input_text is None else None,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        status, out = proc.returncode, proc.stdout.decode("utf-8", "replace").strip()
    except OSError:
        status, out = 127, ""
    if check and status != 0:
        raise InstallError("Не выполнена команда " + argv[0] +
                           ". Проверьте пакеты, сеть и права сервера.")
    return out


def write_atomic(path, data, mode=0o600, owner=None):
    """Replaces path by a temporary file of the same directory; mode (and owner) set before writing."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    fd, tmp = tempfile.mkstemp(prefix=".quorval-", dir=os.path.dirname(path))
    try:
        os.fchmod(fd, mode)
        if owner is not None:
            os.fchown(fd, owner[0], owner[1])
            os.fchmod(fd, mode)  # chown clears set-id bits
        with os.fdopen(fd, "wb") as f:
            fd = -1
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def make_dir(path, mode):
    os.makedirs(path, mode=mode, exist_ok=True)
    os.chmod(path, mode)


def read_optional(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def remove_quietly(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


# Request checks: every field is checked before anything on the server changes.

def read_request(stream):
    text = stream.read(MAX_REQUEST + 1)
    if len(text) > MAX_REQUEST:
        raise InstallError("Слишком большой запрос.")
    request = json.loads(text)
    if not isinstance(request, dict):
        raise ValueError("request is not an object")
    return request


def check_key(text):
    if not isinstance(text, str) or not _BASE64.fullmatch(text):
        raise InstallError("Неверный ключ клиента.")
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        raise InstallError("Неверный ключ клиента.")
    # Only the canonical form: wg refuses keys with stray padding bits.
    if len(raw) != 32 or not any(raw) or base64.b64encode(raw).decode("ascii") != text:
        raise InstallError("Неверный ключ клиента.")
    return text


def check_request(request):
    client_id = request["id"]
    if not isinstance(client_id, str) or not _HEX_ID.fullmatch(client_id):
        raise InstallError("Неверный идентификатор клиента.")
    public = check_key(request["client_public_key"])
    psk = check_key(request["preshared_key"])
    peers = request["peers"]
    if not isinstance(peers, list) or not 1 <= len(peers) <= MAX_PEERS:
        raise InstallError("Неверные пиры.")
    for peer in peers:
        # No control characters: a peer goes into a configuration file and a command argument.
        if not isinstance(peer, str) or len(peer) > MAX_PEER_LENGTH or _CONTROL.search(peer):
            raise InstallError("Неверные пиры.")
    hook_text = request["hook"]
    if not isinstance(hook_text, str) or not _BASE64.fullmatch(hook_text):
        raise ValueError("hook is not Base64")
    hook = base64.b64decode(hook_text, validate=True)
    if len(hook) > MAX_HOOK:
        raise InstallError("Слишком большой helper.")
    hook.decode("utf-8")
    return {"id": client_id, "public": public, "psk": psk, "peers": list(peers), "hook": hook}


def take_lock():
    os.makedirs(os.path.dirname(LOCK_PATH), exist_ok=True)
    fd = os.open(LOCK_PATH, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


# Yggdrasil.

def ask_ygg_address():
    out = run(["yggdrasilctl", "-json", "getself"], check=False)
    try:
        data = json.loads(out)
        address = data.get("address")
        if address is None and isinstance(data.get("response"), dict):
            address = data["response"].get("address")
        ip = ipaddress.IPv6Address(address)
    except (ValueError, TypeError, AttributeError):
        return None
    return str(ip) if ip in YGG_NETWORK else None


def key_fingerprints(listing):
    """Fingerprints of the primary keys in `gpg --with-colons` output, in order."""
    primaries, expect_fpr = [], False
    for line in listing.splitlines():
        fields = line.split(":")
        if fields[0] == "pub":
            expect_fpr = True
            primaries.append(None)
        elif fields[0] == "fpr" and expect_fpr and len(fields) > 9:
            primaries[-1] = fields[9].upper()
            expect_fpr = False
        elif fields[0] in ("sub", "ssb", "sec"):
            expect_fpr = False
    return primaries


def install_yggdrasil():
    emit({"stage": STAGE_YGGDRASIL})
    run(["apt-get", "install", "-y", "gnupg", "curl", "ca-certificates"])
    tmpdir = tempfile.mkdtemp(prefix="quorval-key-")
    try:
        key_path = os.path.join(tmpdir, "key.asc")
        run(["curl", "--fail", "--location", "--connect-timeout", "20", "--max-time", "120",
             "--output", key_path, REPO_URL + "key.txt"])
        listing = run(["gpg", "--batch", "--show-keys", "--with-colons", key_path])
        # Exactly the expected key: a file that brings a further key would let it sign packages too.
        if key_fingerprints(listing) != [REPO_KEY_FINGERPRINT]:
            raise InstallError("Отпечаток ключа репозитория Yggdrasil изменился.")
        os.makedirs(KEYRING_DIR, exist_ok=True)
        run(["gpg", "--batch", "--yes", "--dearmor", "--output", KEYRING_PATH, key_path])
        os.chmod(KEYRING_PATH, 0o644)
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)
    write_atomic(APT_SOURCE, "deb [signed-by=" + KEYRING_PATH + "] " + REPO_URL +
                 " debian yggdrasil\n", mode=0o644)
    run(["apt-get", "update"])
    run(["apt-get", "install", "-y", "yggdrasil"])


def configure_new_node(peers):
    config = json.loads(run(["yggdrasil", "-genconf", "-json"]))
    if not isinstance(config, dict):
        raise ValueError("yggdrasil -genconf gave no object")
    config["Peers"] = peers
    config["Listen"] = []
    config["MulticastInterfaces"] = []
    config["IfName"] = YGG_IFNAME
    try:
        owner = (0, grp.getgrnam("yggdrasil").gr_gid)
    except KeyError:
        owner = None
    write_atomic(YGG_CONFIG, json.dumps(config, indent=2) + "\n", mode=0o640, owner=owner)
    run(["systemctl", "restart", "yggdrasil"])


def add_peers_to_existing_node(peers):
    config = json.loads(run(["yggdrasil", "-normaliseconf", "-useconffile", YGG_CONFIG, "-json"]))
    if not isinstance(config, dict):
        raise ValueError("yggdrasil -normaliseconf gave no object")
    if config.get("Peers"):
        return  # a node with peers of its own is left exactly as it is
    config["Peers"] = peers
    info = os.stat(YGG_CONFIG)
    write_atomic(YGG_CONFIG, json.dumps(config, indent=2) + "\n",
                 mode=info.st_mode & 0o7777, owner=(info.st_uid, info.st_gid))
    # No restart: the running node may carry this very SSH connection.
    for peer in peers:
        run(["yggdrasilctl", "-json", "addpeer", "uri=" + peer], check=False)


def setup_yggdrasil(peers):
    new_node = shutil.which("yggdrasil") is None
    if new_node:
        install_yggdrasil()
    if "0.5." not in run(["yggdrasil", "-version"]):
        raise InstallError("Нужна совместимая версия Yggdrasil 0.5.x; "
                           "существующий узел автоматически не обновлялся.")
    if new_node:
        configure_new_node(peers)
    run(["systemctl", "enable", "--now", "yggdrasil"])
    if not new_node and os.path.exists(YGG_CONFIG):
        add_peers_to_existing_node(peers)
    for attempt in range(YGG_ADDRESS_TRIES):
        address = ask_ygg_address()
        if address is not None:
            return address
        if attempt + 1 < YGG_ADDRESS_TRIES:
            time.sleep(1)
    raise InstallError("Yggdrasil не сообщил адрес. Проверьте yggdrasil.service и его admin socket.")


# WireGuard.

def check_first_install():
    if os.path.lexists(WG_CONFIG):
        raise InstallError("quorvals.conf уже существует и не принадлежит этой установке.")
    if run(["ss", "-H", "-lun", "sport = :%d" % WG_PORT]):
        raise InstallError("Порт UDP 51840 уже занят.")
    for route in json.loads(run(["ip", "-j", "-4", "route", "show", "table", "all"]) or "[]"):
        dst = route.get("dst")
        if dst is None:
            continue
        try:
            network = ipaddress.IPv4Network(dst, strict=False)
        except ValueError:
            continue  # "default" and other non-networks
        if network.overlaps(CLIENT_NETWORK):
            raise InstallError("Сеть 10.89.0.0/24 уже занята на сервере.")


def new_state():
    private = run(["wg", "genkey"])
    public = run(["wg", "pubkey"], input_text=private + "\n")
    return {"private": private, "public": public, "peers": {}}


def read_state():
    with open(STATE_PATH, "r", encoding="utf-8") as f:
        state = json.load(f)
    if not isinstance(state, dict) or not isinstance(state.get("peers"), dict) \
            or not isinstance(state.get("private"), str) or not isinstance(state.get("public"), str):
        raise ValueError("state file is malformed")
    return state


def register(state, client):
    peers = state["peers"]
    known = peers.get(client["id"])
    if known is not None:
        if known.get("public") != client["public"] or known.get("psk") != client["psk"]:
            raise InstallError("Идентификатор уже занят другим ключом.")
        return known["address"]
    used = {p.get("address") for p in peers.values() if isinstance(p, dict)}
    for host in CLIENT_NETWORK.hosts():
        address = str(host)
        if host.packed[3] >= 2 and address not in used:
            peers[client["id"]] = {"public": client["public"], "psk": client["psk"],
                                   "address": address}
            return address
    raise InstallError("Исчерпаны адреса клиентов.")


def wg_config_text(state):
    lines = ["[Interface]",
             "Address = %s/%d" % (SERVER_ADDRESS, CLIENT_NETWORK.prefixlen),
             "ListenPort = %d" % WG_PORT,
             "MTU = %d" % MTU,
             "PrivateKey = " + state["private"],
             "PostUp = /usr/bin/python3 " + HOOK_PATH + " up",
             "PostDown = /usr/bin/python3 " + HOOK_PATH + " down"]
    for peer in state["peers"].values():
        lines += ["", "[Peer]", "PublicKey = " + peer["public"], "PresharedKey = " + peer["psk"],
                  "AllowedIPs = " + peer["address"] + "/32"]
    return "\n".join(lines) + "\n"


def state_text(state):
    return json.dumps(state, indent=2) + "\n"


def sync_running_interface():
    """Hands the configuration to the running interface without dropping connected clients."""
    stripped = run(["wg-quick", "strip", WG_CONFIG])
    fd, tmp = tempfile.mkstemp(prefix=".quorval-", dir=STATE_DIR)
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            fd = -1
            f.write(stripped + "\n")
        run(["wg", "syncconf", WG_INTERFACE, tmp])
    finally:
        if fd >= 0:
            os.close(fd)
        remove_quietly(tmp)


def apply(state, interface_up):
    old_config = read_optional(WG_CONFIG)
    old_state = read_optional(STATE_PATH)
    write_atomic(WG_CONFIG, wg_config_text(state))
    make_dir(DROPIN_DIR, 0o755)
    write_atomic(DROPIN_PATH, DROPIN_TEXT, mode=0o644)
    run(["systemctl", "daemon-reload"])
    try:
        write_atomic(STATE_PATH, state_text(state))
        if interface_up:
            sync_running_interface()
        else:
            run(["systemctl", "start", WG_UNIT])
        run(["systemctl", "enable", WG_UNIT])
    except BaseException:
        rollback(old_config, old_state, interface_up)
        raise


def rollback(old_config, old_state, interface_up):
    for path, old in ((WG_CONFIG, old_config), (STATE_PATH, old_state)):
        try:
            if old is None:
                remove_quietly(path)
            else:
                write_atomic(path, old)
        except OSError:
            pass
    try:
        if interface_up and old_config is not None:
            sync_running_interface()
        elif not interface_up:
            run(["systemctl", "stop", WG_UNIT], check=False)
    except Exception:
        pass


def install(client):
    emit({"stage": STAGE_PACKAGES})
    run(["apt-get", "update"])
    run(["apt-get", "install", "-y", "wireguard-tools", "iptables", "iproute2", "python3",
         "ca-certificates"])
    endpoint = setup_yggdrasil(client["peers"])
    make_dir(STATE_DIR, 0o700)
    if not os.path.exists(STATE_PATH):
        check_first_install()
        state = new_state()
    else:
        state = read_state()
    address = register(state, client)

    emit({"stage": STAGE_WIREGUARD})
    os.makedirs(HOOK_DIR, exist_ok=True)
    write_atomic(HOOK_PATH, client["hook"], mode=0o755)
    write_atomic(NETWORK_PATH, json.dumps({"port": WG_PORT, "endpoint": endpoint,
                                           "server": SERVER_ADDRESS,
                                           "subnet": str(CLIENT_NETWORK)}) + "\n")
    if not os.path.isdir(WG_DIR):
        make_dir(WG_DIR, 0o700)
    interface_up = run(["ip", "link", "show", WG_INTERFACE], check=False) != ""
    apply(state, interface_up)
    return {"server_ygg": endpoint, "port": WG_PORT, "address": address + "/32",
            "server_public_key": state["public"]}


def main():
    lock = None
    try:
        if os.geteuid() != 0:
            raise InstallError("Нужен root или рабочий sudo.")
        if shutil.which("apt-get") is None or shutil.which("systemctl") is None:
            raise InstallError("Поддерживаются Debian/Ubuntu с systemd.")
        stdin = io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8", errors="strict")
        client = check_request(read_request(stdin))
        lock = take_lock()
        emit(install(client))
        return 0
    except InstallError as err:
        emit({"error": str(err)})
        return 1
    except Exception:
        emit({"error": GENERAL_ERROR})
        return 1
    finally:
        if lock is not None:
            os.close(lock)


if __name__ == "__main__":
    sys.exit(main())
