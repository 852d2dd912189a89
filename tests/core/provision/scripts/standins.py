"""Stand-ins for what a test machine cannot run for real: apt-get, systemctl, curl's download,
yggdrasil and yggdrasilctl. One program, called by its link name. Each call is logged as a JSON
line to $QUORVAL_FAKE_DIR/calls.log; behaviour is steered by small files in that directory.
systemctl starts and stops wg-quick@quorvals with the real wg-quick (wireguard-go underneath)."""
import json
import os
import shutil
import sys

FAKE = os.environ["QUORVAL_FAKE_DIR"]
NAME = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]

GENCONF = {
    "PrivateKey": "00" * 64,
    "Peers": [],
    "InterfacePeers": {},
    "Listen": ["tls://0.0.0.0:0"],
    "AdminListen": "unix:///var/run/yggdrasil.sock",
    "MulticastInterfaces": [{"Regex": ".*", "Beacon": True, "Listen": True, "Port": 0}],
    "AllowedPublicKeys": [],
    "IfName": "auto",
    "IfMTU": 65535,
    "NodeInfoPrivacy": False,
    "NodeInfo": None,
}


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


def apt_get():
    if flag("fail-apt"):
        return 100
    if ARGS[:2] == ["install", "-y"] and "yggdrasil" in ARGS:
        bin_dir = os.path.join(FAKE, "installed-bin")
        for prog in ("yggdrasil", "yggdrasilctl"):
            os.symlink(os.path.abspath(sys.argv[0]), os.path.join(bin_dir, prog))
    return 0


def systemctl():
    if ARGS == ["start", "wg-quick@quorvals"]:
        if flag("fail-start"):
            return 1
        os.execvp("wg-quick", ["wg-quick", "up", "quorvals"])
    if ARGS == ["stop", "wg-quick@quorvals"]:
        os.execvp("wg-quick", ["wg-quick", "down", "quorvals"])
    return 0


def curl():
    output = ARGS[ARGS.index("--output") + 1]
    shutil.copyfile(os.path.join(FAKE, "key.asc"), output)
    return 0


def yggdrasil():
    if ARGS == ["-version"]:
        print("Build name: yggdrasil\nBuild version: " + setting("ygg-version", "0.5.12"))
    elif ARGS == ["-genconf", "-json"]:
        print(json.dumps(GENCONF, indent=2))
    elif ARGS[:2] == ["-normaliseconf", "-useconffile"] and ARGS[3:] == ["-json"]:
        with open(ARGS[2], encoding="utf-8") as f:
            print(json.dumps(json.load(f), indent=2))
    else:
        return 1
    return 0


def yggdrasilctl():
    if ARGS == ["-json", "getself"]:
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
        print(json.dumps(self_info))
        return 0
    if ARGS[:2] == ["-json", "addpeer"]:
        return 0
    return 1


if __name__ == "__main__":
    log()
    sys.exit({"apt-get": apt_get, "systemctl": systemctl, "curl": curl, "yggdrasil": yggdrasil,
              "yggdrasilctl": yggdrasilctl}[NAME]())
