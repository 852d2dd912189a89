# SPDX-License-Identifier: GPL-3.0-or-later
"""Stand-ins for what a test machine cannot run for real: apt-get, systemctl, curl's download,
yggdrasil and yggdrasilctl. One program, called by its link name. Each call is logged as a JSON
line to $QUORVAL_FAKE_DIR/calls.log; behaviour is steered by small files in that directory.

They keep the Debian package's layout: `apt-get install yggdrasil` puts the programs in /usr/bin,
the unit in /lib/systemd/system and, as the package's postinst does, generates
/etc/yggdrasil/yggdrasil.conf (HJSON with comments) and starts the unit. systemctl lists unit files
like systemd (`cat`) and starts yggdrasil.service by running its ExecStart; the yggdrasil program so
started reads the configuration exactly where it is told to, and the "running node" it leaves
($QUORVAL_FAKE_DIR/node.json) has that file's peers, listeners and admin socket. yggdrasilctl
reaches the node only through the admin socket the node really opened. systemctl starts and stops
wg-quick@quorvals with the real wg-quick (wireguard-go underneath). Configurations are parsed with
hjson-cli, the HJSON library Yggdrasil itself uses."""
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys

FAKE = os.environ["QUORVAL_FAKE_DIR"]
NAME = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]
NODE = os.path.join(FAKE, "node.json")

# What the Debian package builds into both programs.
BUILD_CONFIG = "/etc/yggdrasil/yggdrasil.conf"
BUILD_ADMIN = "unix:///var/run/yggdrasil/yggdrasil.sock"
UNIT_PATH = "/lib/systemd/system/yggdrasil.service"
UNIT_TEXT = """[Unit]
Description=Yggdrasil Network
Wants=network-online.target
After=network-online.target

[Service]
Group=yggdrasil
RuntimeDirectory=yggdrasil
ExecStart=/usr/bin/yggdrasil -useconffile /etc/yggdrasil/yggdrasil.conf
ExecReload=/bin/kill -HUP $MAINPID
Restart=always

[Install]
WantedBy=multi-user.target
"""
UNIT_DIRS = ["/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
             "/lib/systemd/system", "/usr/lib/systemd/system"]

# -genconf -json (the node's defaults; AdminListen is left out, as yggdrasil does).
GENCONF = {
    "PrivateKey": "00" * 64,
    "Peers": [],
    "InterfacePeers": {},
    "Listen": [],
    "MulticastInterfaces": [{"Regex": ".*", "Beacon": True, "Listen": True, "Port": 0}],
    "AllowedPublicKeys": [],
    "IfName": "auto",
    "IfMTU": 65535,
    "NodeInfoPrivacy": False,
    "NodeInfo": None,
}
# -genconf: HJSON with a comment before settings, as the package's postinst writes it.
GENCONF_HJSON = """{
  # Your private key. DO NOT share this with anyone!
  PrivateKey: %s

  # Outbound peers, for example tls://a.b.c.d:e.
  Peers: []

  InterfacePeers: {}

  # Listen addresses for incoming connections.
  Listen: []

  MulticastInterfaces: [
    {
      Regex: .*
      Beacon: true
      Listen: true
      Port: 0
    }
  ]

  AllowedPublicKeys: []

  # Local network interface name for TUN adapter, or "auto".
  IfName: auto

  IfMTU: 65535
  NodeInfoPrivacy: false
  NodeInfo: null
}
""" % ("7e" * 64)


def setting(name, default=None):
    try:
        with open(os.path.join(FAKE, name), encoding="utf-8") as f:
            return f.read().strip()
    except FileNotFoundError:
        return default


def flag(name):
    return os.path.exists(os.path.join(FAKE, name))


def log():
    with open(os.path.join(FAKE, "calls.log"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"prog": NAME, "args": ARGS, "run": os.getppid()}) + "\n")


def parse_config(text):
    """A configuration text (JSON or HJSON) as a dict, or None when it does not parse."""
    proc = subprocess.run(["hjson-cli", "-c"], input=text.encode("utf-8"),
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        config = json.loads(proc.stdout) if proc.returncode == 0 else None
    except ValueError:
        return None
    return config if isinstance(config, dict) else None


def write_text(path, text, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def install_program(path, name):
    """A program in a system folder that runs this stand-in under its name (sudo clears the
    environment, so the wrapper carries the stand-ins' folder)."""
    programs = os.path.join(FAKE, "programs")
    os.makedirs(programs, exist_ok=True)
    link = os.path.join(programs, name)
    if not os.path.lexists(link):
        os.symlink(os.path.realpath(sys.argv[0]), link)
    write_text(path, "#!/bin/sh\nexport QUORVAL_FAKE_DIR=%s\nexec %s %s \"$@\"\n"
               % (shlex.quote(FAKE), shlex.quote(sys.executable), shlex.quote(link)), 0o755)


# apt-get

def install_yggdrasil_package():
    for prog in ("yggdrasil", "yggdrasilctl"):
        install_program("/usr/bin/" + prog, prog)
    write_text(UNIT_PATH, UNIT_TEXT, 0o644)
    # What the package's postinst does.
    subprocess.run(["groupadd", "--system", "--force", "yggdrasil"], check=True)
    gid = int(subprocess.run(["getent", "group", "yggdrasil"], stdout=subprocess.PIPE,
                             check=True).stdout.decode().split(":")[2])
    if not os.path.isdir("/etc/yggdrasil"):
        os.makedirs("/etc/yggdrasil")
        os.chown("/etc/yggdrasil", 0, gid)
        os.chmod("/etc/yggdrasil", 0o750)
    if not os.path.isfile(BUILD_CONFIG) and os.path.isfile("/etc/yggdrasil.conf"):
        os.rename("/etc/yggdrasil.conf", BUILD_CONFIG)
    if not os.path.isfile(BUILD_CONFIG):
        write_text(BUILD_CONFIG, GENCONF_HJSON, 0o640)
        os.chown(BUILD_CONFIG, 0, gid)
    start_unit("yggdrasil.service")


def apt_get():
    if flag("fail-apt"):
        return 100
    if ARGS[:2] == ["install", "-y"] and "yggdrasil" in ARGS:
        install_yggdrasil_package()
    return 0


# systemctl

def unit_name(name):
    return name if "." in name else name + ".service"


def unit_files(unit):
    """The unit's fragment and drop-ins, in the order and with the precedence systemd uses."""
    dirs = []
    for d in UNIT_DIRS:
        if os.path.isdir(d) and os.path.realpath(d) not in [os.path.realpath(x) for x in dirs]:
            dirs.append(d)
    fragment = next((os.path.join(d, unit) for d in dirs
                     if os.path.isfile(os.path.join(d, unit))), None)
    if fragment is None:
        return []
    dropins = {}
    for d in reversed(dirs):  # a higher-priority folder replaces a drop-in of the same name
        folder = os.path.join(d, unit + ".d")
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if name.endswith(".conf"):
                    dropins[name] = os.path.join(folder, name)
    return [fragment] + [dropins[n] for n in sorted(dropins)]


def unit_cat(unit):
    parts = []
    for path in unit_files(unit):
        with open(path, encoding="utf-8") as f:
            parts.append("# %s\n%s" % (path, f.read().rstrip("\n")))
    if not parts:
        sys.stderr.write("No files found for %s.\n" % unit)
        return ""
    return "\n\n".join(parts) + "\n"


def start_unit(unit):
    """Runs the unit's ExecStart (after its RuntimeDirectory is made); a simple service's start
    succeeds once its program runs, whatever the program then does."""
    commands, section, runtime = [], None, None
    for line in unit_cat(unit).splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
            continue
        key, _, value = line.partition("=")
        if section == "[Service]" and key == "ExecStart":
            commands = commands + [value] if value else []
        if section == "[Service]" and key == "RuntimeDirectory":
            runtime = value
    stop_node()
    if runtime:
        os.makedirs(os.path.join("/run", runtime), mode=0o755, exist_ok=True)
    if commands:
        subprocess.run(shlex.split(commands[-1].lstrip("@-:+!")),
                       env=dict(os.environ, QUORVAL_FAKE_DIR=FAKE))


def node_running():
    return os.path.exists(NODE)


def stop_node():
    node = load_node()
    if node is not None and node["admin"].startswith("unix://"):
        try:
            os.unlink(node["admin"][len("unix://"):])
        except FileNotFoundError:
            pass
    if node is not None:
        os.unlink(NODE)


def systemctl():
    if ARGS == ["start", "wg-quick@quorvals"]:
        if flag("fail-start"):
            return 1
        os.execvp("wg-quick", ["wg-quick", "up", "quorvals"])
    if ARGS == ["stop", "wg-quick@quorvals"]:
        os.execvp("wg-quick", ["wg-quick", "down", "quorvals"])
    if len(ARGS) == 2 and ARGS[0] == "cat":
        text = unit_cat(unit_name(ARGS[1]))
        sys.stdout.write(text)
        return 0 if text else 1
    if ARGS[-1:] and unit_name(ARGS[-1]) == "yggdrasil.service":
        if not unit_files("yggdrasil.service"):
            sys.stderr.write("Unit yggdrasil.service not found.\n")
            return 5
        if ARGS[0] == "restart" or (ARGS[0] == "start" or "--now" in ARGS) and not node_running():
            start_unit("yggdrasil.service")
        elif ARGS[0] == "stop":
            stop_node()
    return 0


def curl():
    output = ARGS[ARGS.index("--output") + 1]
    shutil.copyfile(os.path.join(FAKE, "key.asc"), output)
    return 0


# yggdrasil

def with_defaults(config):
    full = dict(GENCONF)
    full.update(config)
    return full


def run_node(text, source):
    """The daemon: takes its configuration, opens its admin socket and stays "running"."""
    config = parse_config(text)
    if config is None:
        sys.stderr.write("panic: cannot read the configuration from %s\n" % source)
        return 2
    config = with_defaults(config)
    admin = config.get("AdminListen") or BUILD_ADMIN
    if admin.startswith("unix://"):
        socket_path = admin[len("unix://"):]
        if not os.path.isdir(os.path.dirname(socket_path)):
            admin = ""  # the admin socket cannot be opened; the node runs without it
        else:
            write_text(socket_path, "", 0o660)
    with open(NODE, "w", encoding="utf-8") as f:
        json.dump({"config": source, "peers": list(config["Peers"]),
                   "listen": list(config["Listen"]), "admin": admin}, f)
    return 0


def yggdrasil():
    if ARGS == ["-version"]:
        print("Build name: yggdrasil\nBuild version: " + setting("ygg-version", "0.5.12"))
    elif ARGS == ["-genconf", "-json"]:
        print(json.dumps(GENCONF, indent=2))
    elif ARGS == ["-genconf"]:
        sys.stdout.write(GENCONF_HJSON)
    elif ARGS[:2] == ["-normaliseconf", "-useconffile"] and ARGS[3:] == ["-json"]:
        with open(ARGS[2], encoding="utf-8") as f:
            config = parse_config(f.read())
        if config is None:
            return 2
        config = with_defaults(config)
        config.pop("AdminListen", None)  # yggdrasil leaves it out of a normalised configuration
        print(json.dumps(config, indent=2))
    elif len(ARGS) == 2 and ARGS[0] == "-useconffile":
        try:
            with open(ARGS[1], encoding="utf-8") as f:
                text = f.read()
        except OSError:
            sys.stderr.write("panic: open %s: no such file or directory\n" % ARGS[1])
            stop_node()
            return 2
        return run_node(text, ARGS[1])
    elif ARGS == ["-useconf"]:
        return run_node(sys.stdin.read(), "-")
    else:
        return 1
    return 0


# yggdrasilctl

def load_node():
    try:
        with open(NODE, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def save_node(node):
    with open(NODE, "w", encoding="utf-8") as f:
        json.dump(node, f)


def ctl_endpoint(given):
    """As yggdrasilctl chooses: the given endpoint, else the AdminListen of the configuration at
    the built-in path, else the built-in socket."""
    if given is not None and given != BUILD_ADMIN:
        return given
    try:
        with open(BUILD_CONFIG, encoding="utf-8") as f:
            config = parse_config(f.read()) or {}
    except OSError:
        config = {}
    admin = config.get("AdminListen")
    return admin if isinstance(admin, str) and admin not in ("", "none") else BUILD_ADMIN


def peer_entries(node):
    calls = int(setting("getpeers-count", "0")) + 1
    with open(os.path.join(FAKE, "getpeers-count"), "w", encoding="utf-8") as f:
        f.write(str(calls))
    down = (setting("peers-down", "") or "").splitlines()
    late = calls <= int(setting("peers-late", "0"))
    entries = []
    for uri in node["peers"]:
        remote = uri.split("?")[0]
        key = hashlib.sha256(remote.encode()).hexdigest()
        if late or "*" in down or uri in down:
            entries.append({"remote": remote, "up": False, "inbound": False, "key": "",
                            "port": 0, "priority": 0, "cost": 0,
                            "last_error": "dial tcp: connect: connection refused",
                            "last_error_time": 1000000000})
        else:
            entries.append({"remote": remote, "up": True, "inbound": False,
                            "address": "201:" + key[:4] + "::1", "key": key, "port": 1,
                            "priority": 0, "cost": 1, "bytes_recvd": 100, "bytes_sent": 100,
                            "uptime": 1.5})
    return entries


def yggdrasilctl():
    args, endpoint, as_json = list(ARGS), None, False
    while args and args[0].startswith("-"):
        opt = args.pop(0)
        if opt == "-json":
            as_json = True
        elif opt.startswith("-endpoint="):
            endpoint = opt[len("-endpoint="):]
        elif opt == "-endpoint" and args:
            endpoint = args.pop(0)
    endpoint = ctl_endpoint(endpoint)
    node = load_node()
    path = endpoint[len("unix://"):] if endpoint.startswith("unix://") else None
    if node is None or node["admin"] != endpoint or (path is not None and not os.path.exists(path)):
        # yggdrasilctl prints its log and leaves with status 0 when it cannot connect.
        print("Fatal error: dial %s: connect: no such file or directory" % endpoint)
        return 0
    if not as_json or not args:
        return 1
    command = args[0].lower()
    if command == "getself":
        # Queued answers first (a node still starting), then the configured address.
        queued = os.path.join(FAKE, "getself-answers")
        if os.path.exists(queued):
            with open(queued, encoding="utf-8") as f:
                answers = f.read().splitlines()
            if answers:
                with open(queued, "w", encoding="utf-8") as f:
                    f.write("".join(a + "\n" for a in answers[1:]))
                print(answers[0])
                return 0
        self_info = {"build_name": "yggdrasil", "build_version": "0.5.12",
                     "address": setting("ygg-address"), "subnet": "300::/64"}
        if flag("getself-nested"):
            self_info = {"request": {"request": "getself"}, "response": self_info}
        print(json.dumps(self_info, indent=2))
        return 0
    if command == "getpeers":
        print(json.dumps({"peers": peer_entries(node)}, indent=2))
        return 0
    if command == "addpeer" and args[1:2] and args[1].startswith("uri="):
        uri = args[1][len("uri="):]
        if uri.split("?")[0] in [p.split("?")[0] for p in node["peers"]]:
            print("Admin socket returned an error: peer already configured")
            return 1
        node["peers"].append(uri)
        save_node(node)
        print("{}")
        return 0
    return 1


if __name__ == "__main__":
    log()
    sys.exit({"apt-get": apt_get, "systemctl": systemctl, "curl": curl, "yggdrasil": yggdrasil,
              "yggdrasilctl": yggdrasilctl}[NAME]())
