#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Quorval server installer. Reads one JSON request on standard input, makes this Debian/Ubuntu
# server a WireGuard endpoint (interface quorvals) reachable only through Yggdrasil, registers
# the client and answers with JSON lines: stages, then the result or an error. Two further
# actions of the same request form list the registered devices ("clients") and remove one
# ("revoke").
import base64
import binascii
import fcntl
import grp
import io
import ipaddress
import json
import os
import re
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.parse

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
# Only root can write here: a local user cannot hold the lock first and stall every run.
LOCK_DIR = "/run/quorval"
LOCK_PATH = LOCK_DIR + "/install.lock"
HOOK_DIR = "/usr/local/libexec"
HOOK_PATH = HOOK_DIR + "/quorval-server-hook"
KEYRING_DIR = "/usr/local/share/keyrings"
KEYRING_PATH = KEYRING_DIR + "/quorval.gpg"
APT_SOURCE = "/etc/apt/sources.list.d/quorval.list"
YGG_UNIT = "yggdrasil.service"
YGG_CONFIG = "/etc/yggdrasil/yggdrasil.conf"  # where the Debian package's unit reads it
YGG_LEGACY_CONFIG = "/etc/yggdrasil.conf"
YGG_IFNAME = "quorval-ygg"
YGG_NETWORK = ipaddress.IPv6Network("200::/7")
YGG_ADDRESS_TRIES = 60
YGG_PEER_TRIES = 60

MAX_REQUEST = 262144
MAX_HOOK = 131072
MAX_PEERS = 16
MAX_PEER_LENGTH = 2048

STAGE_PACKAGES = "Установка WireGuard и проверка сервера…"
STAGE_YGGDRASIL = "Установка Yggdrasil из подписанного официального репозитория…"
STAGE_WIREGUARD = "Настройка отдельного интерфейса и клиента WireGuard…"

YGG_NO_ADDRESS = "Yggdrasil не сообщил адрес. Проверьте yggdrasil.service и его admin socket."
YGG_PEERS_NOT_TAKEN = ("Yggdrasil не принял пиры. Проверьте, какой файл настроек читает "
                       "yggdrasil.service.")
YGG_NO_PEER_UP = ("Yggdrasil не подключился ни к одному пиру. Проверьте адреса пиров и доступ "
                  "сервера в интернет.")
YGG_SELF_NOT_LISTENING = ("Пиры указывают на этот сервер, но Yggdrasil не принимает на них "
                          "подключения. Проверьте Listen в настройках Yggdrasil.")

GENERAL_ERROR = ("Сервер не завершил установку. Проверьте журнал yggdrasil/WireGuard "
                 "и доступ в интернет.")
DROPIN_TEXT = ("[Unit]\nWants=yggdrasil.service\nAfter=yggdrasil.service\nStartLimitIntervalSec=0\n"
               "[Service]\nRestart=on-failure\nRestartSec=10\n")

LOCK_UNSAFE = "Блокировка /run/quorval/install.lock небезопасна: это не обычный файл root."
REVOKED = "Это устройство отозвано на сервере; установите Quorval заново с нового устройства."
UNKNOWN_DEVICE = "Устройство не найдено на сервере."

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
    sync_dir(os.path.dirname(path))


def sync_dir(path):
    """Makes a rename in the directory durable."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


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
    return {"id": client_id, "public": public, "psk": psk, "peers": list(peers), "hook": hook,
            "ssh_port": check_ssh_port(request.get("ssh_port"))}


def check_ssh_port(port):
    """The SSH port the core dialled; the hook keeps it open on the Yggdrasil interface."""
    if port is None:
        return None
    if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
        raise ValueError("ssh_port out of range")
    return port


def previous_ssh_port():
    try:
        with open(NETWORK_PATH, "r", encoding="utf-8") as f:
            return check_ssh_port(json.load(f).get("ssh_port"))
    except (OSError, ValueError, AttributeError):
        return None


def check_device(request):
    device = request["id"]
    if not isinstance(device, str) or not _HEX_ID.fullmatch(device):
        raise InstallError("Неверный идентификатор клиента.")
    return device


def take_lock():
    """The exclusive run lock, in a directory only root can write, never through a link."""
    os.makedirs(LOCK_DIR, mode=0o700, exist_ok=True)
    info = os.lstat(LOCK_DIR)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != 0:
        raise InstallError(LOCK_UNSAFE)
    os.chmod(LOCK_DIR, 0o700)
    try:
        fd = os.open(LOCK_PATH, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK |
                     os.O_CLOEXEC, 0o600)
    except OSError:
        raise InstallError(LOCK_UNSAFE)
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode) or info.st_uid != 0:
        os.close(fd)
        raise InstallError(LOCK_UNSAFE)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


# Yggdrasil: the node's configuration file, its admin socket and its peers.

def unit_config_path():
    """The file that yggdrasil.service gives to -useconffile, or None.

    systemd itself lists the unit's files (`systemctl cat`: the fragment wherever it lives, then
    every drop-in in order), so its own search path, precedence and masking apply; of the
    ExecStart= lines an empty one resets the list and the last one remaining is what runs."""
    text = run(["systemctl", "cat", YGG_UNIT], check=False)
    commands, section = [], None
    for line in re.sub(r"\\\n", " ", text).splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line
            continue
        key, sep, value = line.partition("=")
        if section == "[Service]" and sep and key.strip() == "ExecStart":
            value = value.strip()
            commands = commands + [value] if value else []
    if not commands:
        return None
    try:
        argv = shlex.split(commands[-1].lstrip("@-:+!"))
    except ValueError:
        return None
    for i, arg in enumerate(argv):
        name, sep, value = arg.partition("=")
        if name not in ("-useconffile", "--useconffile"):
            continue
        path = value if sep else (argv[i + 1] if i + 1 < len(argv) else "")
        # A path systemd would still expand (specifiers, variables) is not one we can read.
        if path.startswith("/") and not re.search(r"[%$]", path):
            return path
        return None
    return None


def ygg_config_path():
    path = unit_config_path()
    if path is not None:
        return path
    for candidate in (YGG_CONFIG, YGG_LEGACY_CONFIG):
        if os.path.exists(candidate):
            return candidate
    return YGG_CONFIG


_ADMIN_LISTEN = re.compile(r'^[ \t]*"?AdminListen"?[ \t]*:[ \t]*(.*?)[ \t]*$', re.M)


def admin_listen(text):
    """The AdminListen of a configuration text (JSON or HJSON), or "" when it sets none.

    yggdrasil -normaliseconf leaves this one setting out, so it is read from the text itself:
    a JSON document exactly, an HJSON one from the last line that sets it."""
    try:
        config = json.loads(text)
        value = config.get("AdminListen", "") if isinstance(config, dict) else ""
        return value if isinstance(value, str) else ""
    except ValueError:
        pass
    found = _ADMIN_LISTEN.findall(text)
    if not found:
        return ""
    value = found[-1]
    if value.startswith('"'):
        try:
            value = json.JSONDecoder().raw_decode(value)[0]
        except ValueError:
            return ""
    elif value.startswith("'"):
        value = value[1:].partition("'")[0]
    return value if isinstance(value, str) else ""


def read_node_config(path):
    """The node's settings as yggdrasil reads them, and the admin endpoint the file sets."""
    config = json.loads(run(["yggdrasil", "-normaliseconf", "-useconffile", path, "-json"]))
    if not isinstance(config, dict):
        raise ValueError("yggdrasil -normaliseconf gave no object")
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        endpoint = admin_listen(f.read())
    return config, endpoint


def ctl(endpoint, *args):
    """yggdrasilctl's answer as JSON, or None. Without an endpoint of the file's own it talks to the
    socket both programs were built with (the Debian package's unix:///var/run/yggdrasil/yggdrasil.sock)."""
    argv = ["yggdrasilctl", "-json"]
    if endpoint:
        argv.append("-endpoint=" + endpoint)
    out = run(argv + list(args), check=False)
    try:
        data = json.loads(out)
    except ValueError:
        return None
    if isinstance(data, dict) and isinstance(data.get("response"), dict):
        data = data["response"]  # the whole admin reply, as some builds print it
    return data if isinstance(data, dict) else None


def ask_ygg_address(endpoint=None):
    data = ctl(endpoint, "getself")
    try:
        ip = ipaddress.IPv6Address(data.get("address"))
    except (ValueError, TypeError, AttributeError):
        return None
    return str(ip) if ip in YGG_NETWORK else None


def ask_ygg_peers(endpoint):
    """The running node's peer entries (remote, up, inbound, ...), or None without an answer."""
    data = ctl(endpoint, "getpeers")
    peers = data.get("peers") if data is not None else None
    if not isinstance(peers, list):
        return None
    return [p for p in peers if isinstance(p, dict)]


def backup_file(path):
    """Copies an existing file beside itself, same bytes, mode and owner, under a new name."""
    with open(path, "rb") as f:
        data = f.read()
    info = os.stat(path)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for n in range(100):
        copy = "%s.quorval-%s%s" % (path, stamp, "" if n == 0 else "-%d" % n)
        try:
            fd = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o600)
        except FileExistsError:
            continue
        try:
            os.fchown(fd, info.st_uid, info.st_gid)
            os.fchmod(fd, info.st_mode & 0o7777)
            with os.fdopen(fd, "wb") as f:
                fd = -1
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        except BaseException:
            if fd >= 0:
                os.close(fd)
            remove_quietly(copy)
            raise
        sync_dir(os.path.dirname(path))
        return copy
    raise OSError("no free backup name for " + path)


# Where a peer URI leads, and whether that is this very server.

def peer_target(uri):
    """(scheme, host, port) that a peer URI dials; for socks:// the proxied target. None when
    the URI names no host."""
    try:
        parts = urllib.parse.urlsplit(uri)
        scheme = parts.scheme.lower()
        if scheme in ("socks", "sockstls"):
            parts = urllib.parse.urlsplit("//" + parts.path.lstrip("/"))
        host, port = parts.hostname, parts.port
    except ValueError:
        return None
    if not host:
        return None
    return scheme, host.split("%")[0], port


def host_addresses(host):
    """The addresses a peer's host stands for: itself when literal, else what the name resolves to."""
    try:
        return {ipaddress.ip_address(host)}
    except ValueError:
        pass
    try:
        infos = socket.getaddrinfo(host, None, proto=socket.IPPROTO_TCP)
    except (OSError, UnicodeError):
        return set()
    found = set()
    for info in infos:
        try:
            found.add(ipaddress.ip_address(info[4][0].split("%")[0]))
        except ValueError:
            pass
    return found


def own_addresses(listen):
    """Every address of this server's interfaces, and the hosts the node listens on."""
    found = set()
    try:
        links = json.loads(run(["ip", "-j", "address", "show"], check=False) or "[]")
        for link in links:
            for info in link.get("addr_info", []):
                found.add(ipaddress.ip_address(info["local"].split("%")[0]))
    except (ValueError, TypeError, AttributeError, KeyError):
        pass
    for entry in listen:
        target = peer_target(entry) if isinstance(entry, str) else None
        if target is not None:
            found |= {a for a in host_addresses(target[1]) if not a.is_unspecified}
    return found


def split_peers(peers, own):
    """The requested peers as (elsewhere, this server): a node that dials itself retries forever."""
    elsewhere, here = [], []
    for uri in peers:
        target = peer_target(uri)
        if target is not None and host_addresses(target[1]) & own:
            here.append(uri)
        else:
            elsewhere.append(uri)
    return elsewhere, here


def listens_for(uri, listen, own):
    """Whether one of the node's listeners takes the connections a peer URI makes."""
    target = peer_target(uri)
    if target is None or not target[2]:
        return False
    wanted = host_addresses(target[1]) & own
    for entry in listen:
        try:
            parts = urllib.parse.urlsplit(entry)
            scheme, host, port = parts.scheme.lower(), parts.hostname or "", parts.port
        except (ValueError, TypeError, AttributeError):
            continue
        if scheme != target[0] or port != target[2]:
            continue
        if host in ("", "0.0.0.0", "::") or host_addresses(host) & wanted:
            return True
    return False


def peer_key(uri):
    """A peer URI as the node lists it under "remote": no query, case-insensitive scheme and host."""
    try:
        parts = urllib.parse.urlsplit(uri)
    except ValueError:
        return uri
    return parts.scheme.lower(), parts.netloc.lower(), parts.path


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



def write_node_config(path, config, endpoint, mode, owner):
    if endpoint:
        config["AdminListen"] = endpoint  # -normaliseconf left it out; the node keeps its socket
    if os.path.exists(path):
        backup_file(path)
    write_atomic(path, json.dumps(config, indent=2) + "\n", mode=mode, owner=owner)


def configure_new_node(path, peers):
    config = json.loads(run(["yggdrasil", "-genconf", "-json"]))
    if not isinstance(config, dict):
        raise ValueError("yggdrasil -genconf gave no object")
    config["Peers"] = peers
    config["Listen"] = []
    config["MulticastInterfaces"] = []
    config["IfName"] = YGG_IFNAME
    try:
        group = grp.getgrnam("yggdrasil").gr_gid
    except KeyError:
        group = None
    directory = os.path.dirname(path)
    if not os.path.isdir(directory):
        make_dir(directory, 0o750)
        if group is not None:
            os.chown(directory, 0, group)
    write_node_config(path, config, "", 0o640, None if group is None else (0, group))
    run(["systemctl", "restart", "yggdrasil"])


def add_peers_to_existing_node(path, config, endpoint, peers):
    """A node without peers of its own gets the requested ones, in its file and while it runs."""
    info = os.stat(path)
    write_node_config(path, dict(config, Peers=peers), endpoint, info.st_mode & 0o7777,
                      (info.st_uid, info.st_gid))
    # No restart: the running node may carry this very SSH connection.
    for peer in peers:
        ctl(endpoint, "addpeer", "uri=" + peer)


def check_peering(endpoint, configured, elsewhere, direct):
    """Waits until the node shows the peers it was given and is reachable for the client: directly
    (a requested peer is one of its own listeners) or through the network (a peer of its is up)."""
    entries = None
    for attempt in range(YGG_PEER_TRIES):
        entries = ask_ygg_peers(endpoint)
        if entries is not None:
            listed = {peer_key(e.get("remote")) for e in entries
                      if isinstance(e.get("remote"), str) and not e.get("inbound")}
            taken = all(peer_key(p) in listed for p in configured)
            if taken and (direct or (elsewhere and any(e.get("up") is True for e in entries))):
                return
            if taken and not elsewhere:
                break  # only peers at this server, and it does not listen there: nothing to wait for
        if attempt + 1 < YGG_PEER_TRIES:
            time.sleep(1)
    if configured and (entries is None or not taken):
        raise InstallError(YGG_PEERS_NOT_TAKEN)
    raise InstallError(YGG_NO_PEER_UP if elsewhere else YGG_SELF_NOT_LISTENING)


def setup_yggdrasil(peers):
    new_node = shutil.which("yggdrasil") is None
    if new_node:
        install_yggdrasil()
    if "0.5." not in run(["yggdrasil", "-version"]):
        raise InstallError("Нужна совместимая версия Yggdrasil 0.5.x; "
                           "существующий узел автоматически не обновлялся.")
    path = ygg_config_path()
    config, endpoint = None, ""
    if not new_node and os.path.exists(path):
        config, endpoint = read_node_config(path)
    listen = config.get("Listen") if config and isinstance(config.get("Listen"), list) else []
    own = own_addresses(listen)
    # Peers at this server's own addresses are the client's way in, never the node's way out.
    elsewhere, here = split_peers(peers, own)
    configured = []
    if new_node:
        configure_new_node(path, elsewhere)
        configured = elsewhere
    run(["systemctl", "enable", "--now", "yggdrasil"])
    if config is not None and not config.get("Peers") and elsewhere:
        add_peers_to_existing_node(path, config, endpoint, elsewhere)
        configured = elsewhere
    if endpoint == "none":
        raise InstallError(YGG_NO_ADDRESS)  # the administrator switched the admin socket off
    for attempt in range(YGG_ADDRESS_TRIES):
        address = ask_ygg_address(endpoint)
        if address is not None:
            break
        if attempt + 1 < YGG_ADDRESS_TRIES:
            time.sleep(1)
    else:
        raise InstallError(YGG_NO_ADDRESS)
    check_peering(endpoint, configured, elsewhere,
                  any(listens_for(p, listen, own) for p in here))
    return address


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
            or not isinstance(state.get("private"), str) or not isinstance(state.get("public"), str) \
            or not isinstance(state.get("revoked", {}), dict):
        raise ValueError("state file is malformed")
    return state


def register(state, client):
    # A revoked device stays out, whoever runs the installation again with its keys.
    revoked = state.get("revoked") or {}
    if client["id"] in revoked or any(r.get("public") == client["public"]
                                      for r in revoked.values() if isinstance(r, dict)):
        raise InstallError(REVOKED)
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


def reload_hook():
    """A running interface takes the hook's current rules now, not only at its next start."""
    run(["/usr/bin/python3", HOOK_PATH, "reload"])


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
            reload_hook()
        else:
            run(["systemctl", "start", WG_UNIT])
        run(["systemctl", "enable", WG_UNIT])
    except BaseException:
        rollback(old_config, old_state, interface_up)
        raise


def rollback(old_config, old_state, interface_up, stop_unit=True):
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
        elif not interface_up and stop_unit:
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
    network = {"port": WG_PORT, "endpoint": endpoint, "server": SERVER_ADDRESS,
               "subnet": str(CLIENT_NETWORK)}
    # An installation that came another way keeps the port an earlier one opened.
    ssh_port = client["ssh_port"] if client["ssh_port"] is not None else previous_ssh_port()
    if ssh_port is not None:
        network["ssh_port"] = ssh_port
    write_atomic(NETWORK_PATH, json.dumps(network) + "\n")
    if not os.path.isdir(WG_DIR):
        make_dir(WG_DIR, 0o700)
    interface_up = run(["ip", "link", "show", WG_INTERFACE], check=False) != ""
    apply(state, interface_up)
    return {"server_ygg": endpoint, "port": WG_PORT, "address": address + "/32",
            "server_public_key": state["public"]}


# Devices: the registered clients and their revocation.

def wg_dump():
    """Per client public key: (latest handshake, bytes received, bytes sent) of the running
    interface; empty when it is down."""
    out = run(["wg", "show", WG_INTERFACE, "dump"], check=False)
    found = {}
    for line in out.splitlines()[1:]:  # the first line is the interface itself
        fields = line.split("\t")
        if len(fields) >= 7:
            try:
                found[fields[0]] = (int(fields[4]), int(fields[5]), int(fields[6]))
            except ValueError:
                continue
    return found


def list_clients():
    state = read_state() if os.path.exists(STATE_PATH) else {"peers": {}}
    live = wg_dump()
    clients = []
    for client_id, peer in state["peers"].items():
        handshake, rx, tx = live.get(peer.get("public"), (0, 0, 0))
        clients.append({"id": client_id, "address": peer.get("address", ""),
                        "handshake": handshake, "rx": rx, "tx": tx})
    return {"clients": clients}


def remove_running_peer(public):
    run(["wg", "set", WG_INTERFACE, "peer", check_key(public), "remove"])


def revoke(device):
    if not os.path.exists(STATE_PATH):
        raise InstallError(UNKNOWN_DEVICE)
    state = read_state()
    peer = state["peers"].pop(device, None)
    if peer is None:
        raise InstallError(UNKNOWN_DEVICE)
    revoked = state.setdefault("revoked", {})
    revoked[device] = {"public": peer.get("public"), "time": int(time.time())}
    interface_up = run(["ip", "link", "show", WG_INTERFACE], check=False) != ""
    old_config = read_optional(WG_CONFIG)
    old_state = read_optional(STATE_PATH)
    try:
        write_atomic(STATE_PATH, state_text(state))
        write_atomic(WG_CONFIG, wg_config_text(state))
        # Only this peer leaves the running interface, with its session. (A `wg syncconf` that
        # removes a peer re-applies every other peer too, and wireguard-go, the user-space WireGuard
        # of servers without the kernel module, then stops carrying a busy peer's traffic.)
        if interface_up:
            remove_running_peer(peer.get("public"))
    except BaseException:
        rollback(old_config, old_state, interface_up, stop_unit=False)
        raise
    return {"revoked": device}


def main():
    lock = None
    try:
        if os.geteuid() != 0:
            raise InstallError("Нужен root или рабочий sudo.")
        if shutil.which("apt-get") is None or shutil.which("systemctl") is None:
            raise InstallError("Поддерживаются Debian/Ubuntu с systemd.")
        stdin = io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8", errors="strict")
        request = read_request(stdin)
        action = request.get("action", "install")
        if action == "install":
            client = check_request(request)
            lock = take_lock()
            emit(install(client))
        elif action == "clients":
            lock = take_lock()
            emit(list_clients())
        elif action == "revoke":
            device = check_device(request)
            lock = take_lock()
            emit(revoke(device))
        else:
            raise ValueError("unknown action")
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
