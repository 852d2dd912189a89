// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/tools/sshd-lab/sshd_lab.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPam =
    "auth required pam_unix.so\n"
    "account required pam_unix.so\n"
    "session required pam_permit.so\n"
    "password required pam_deny.so\n";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WriteFile(const std::string& path, const std::string& text, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

std::string SshdUnavailableReason() {
  if (auto why = NetnsUnavailableReason(); !why.empty()) return why;
  if (access("/usr/sbin/sshd", X_OK) != 0) return "openssh-server is not installed";
  if (access("/usr/bin/sudo", X_OK) != 0) return "sudo is not installed";
  if (access("/usr/bin/python3", X_OK) != 0) return "python3 is not installed";
  if (ReadFile("/proc/filesystems").find("overlay") == std::string::npos)
    return "no overlay file system for a private /etc";
  return {};
}

SshdLab::SshdLab(const std::string& tag, std::vector<SshUser> users) : users_(std::move(users)) {
  ns_ = std::make_unique<Netns>(tag);
  if (!ns_->ok()) {
    error_ = "cannot create the network namespace";
    return;
  }
  std::string tmpl = "/tmp/qv-sshd-" + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    error_ = "cannot make a working folder";
    return;
  }
  dir_ = tmpl;
  // sshd reads authorized keys as the user, and users need a home to enter.
  chmod(dir_.c_str(), 0755);
  mkdir((dir_ + "/keys").c_str(), 0755);
  mkdir((dir_ + "/home").c_str(), 0777);
  chmod((dir_ + "/home").c_str(), 01777);
  for (const char* kind : {"ed25519", "rsa"}) RegenerateHostKey(kind);
}

SshdLab::~SshdLab() {
  Stop();
  ns_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void SshdLab::RegenerateHostKey(const std::string& kind) {
  std::string path = dir_ + "/host_" + kind;
  unlink(path.c_str());
  unlink((path + ".pub").c_str());
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "qv-test-host", "-f", path};
  if (kind == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  std::string out;
  if (RunCommand(argv, &out) != 0) error_ = "ssh-keygen failed: " + out;
}

std::string SshdLab::HostFingerprint(const std::string& kind) const {
  std::string out;
  RunCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", dir_ + "/host_" + kind + ".pub"}, &out);
  std::istringstream words(out);
  std::string bits, fingerprint;
  words >> bits >> fingerprint;
  return fingerprint;
}

void SshdLab::Authorize(const std::string& user, const std::string& public_key_line) {
  std::ofstream out(dir_ + "/keys/" + user, std::ios::app);
  out << public_key_line << "\n";
  out.close();
  chmod((dir_ + "/keys/" + user).c_str(), 0644);
}

const SshdLab::OverlayPeer& SshdLab::StartOverlayPeer(const std::string& peer_tool,
                                                      const std::string& listen_host) {
  if (peer_) return *peer_;
  peer_ = std::make_unique<OverlayPeer>();
  peer_tool_ = peer_tool;
  peer_host_ = listen_host;
  // A key of its own that a restart keeps, as a daemon keeps its configured key.
  unsigned char seed[32] = {};
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(seed), sizeof seed);
  char hex[3];
  for (unsigned char b : seed) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    peer_seed_ += hex;
  }
  SpawnOverlayPeer(0);
  return *peer_;
}

bool SshdLab::RestartOverlayPeer() {
  if (!peer_ || peer_->address.empty() || peer_pid_ <= 0) return false;
  const OverlayPeer before = *peer_;
  ns_->Stop(peer_pid_);
  peer_pid_ = -1;
  const int port = std::stoi(before.uri.substr(before.uri.rfind(':') + 1));
  return SpawnOverlayPeer(port) && peer_->address == before.address && peer_->uri == before.uri;
}

bool SshdLab::SpawnOverlayPeer(int port) {
  // A log per start: "ready" in an earlier one must not count.
  std::string log = dir_ + "/ygg-peer" + (peer_starts_ ? "-" + std::to_string(peer_starts_) : "") + ".log";
  ++peer_starts_;
  peer_pid_ = ns_->Spawn({peer_tool_, "--seed", peer_seed_, "--listen",
                          "tcp://" + peer_host_ + ":" + std::to_string(port), "--tun", "qvssh0"},
                         log);
  bool up = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    std::istringstream lines(ReadFile(log));
    std::string address;
    int listening = 0;
    bool ready = false;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      if (key == "address") words >> address;
      if (key == "listen") {
        std::string uri, word;
        words >> uri >> word >> listening;
      }
      ready = ready || key == "ready";
    }
    if (ready && !address.empty() && listening != 0) {
      peer_->address = address;
      peer_->uri = "tcp://" + peer_host_ + ":" + std::to_string(listening);
      up = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  peer_->log = ReadFile(log);
  return up;
}

int SshdLab::ExecOnServer(const std::vector<std::string>& argv, std::string* output) const {
  if (pid_ <= 0) return -1;
  std::vector<std::string> full{"nsenter", "--target", std::to_string(pid_), "--mount", "--net", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full, output);
}

std::string SshdLab::Log() const { return ReadFile(dir_ + "/sshd.log"); }

void SshdLab::ClearLog() { truncate((dir_ + "/sshd.log").c_str(), 0); }

std::string SshdLab::Start(const std::string& key_kind, SshdOptions options) {
  Stop();
  if (!error_.empty()) return error_;
  static int round = 0;
  std::string run = dir_ + "/run" + std::to_string(++round);
  mkdir(run.c_str(), 0755);
  mkdir((run + "/upper").c_str(), 0755);
  mkdir((run + "/work").c_str(), 0755);

  std::string passwd, shadow, group, sudoers = "Defaults lecture=never\n";
  int uid = 61000;
  for (const auto& u : users_) {
    ++uid;
    std::string hash = "!";
    if (!u.password.empty()) {
      std::string out;
      if (RunCommand({"openssl", "passwd", "-6", u.password}, &out) != 0)
        return "openssl passwd failed: " + out;
      hash = Trim(out);
    }
    if (u.name != "root") {
      passwd +=
          u.name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + dir_ + "/home:/bin/sh\n";
      group += u.name + ":x:" + std::to_string(uid) + ":\n";
      shadow += u.name + ":" + hash + ":19000:0:99999:7:::\n";
    }
    if (u.sudo == SshUser::Sudo::kNoPassword) sudoers += u.name + " ALL=(ALL:ALL) NOPASSWD: ALL\n";
    if (u.sudo == SshUser::Sudo::kPassword) sudoers += u.name + " ALL=(ALL:ALL) ALL\n";
  }
  WriteFile(run + "/passwd.add", passwd);
  WriteFile(run + "/shadow.add", shadow, 0600);
  WriteFile(run + "/group.add", group);
  WriteFile(run + "/sudoers", sudoers, 0440);
  WriteFile(run + "/pam", kPam);

  std::string config = "Port " + std::to_string(kPort) +
                       "\n"
                       "ListenAddress 0.0.0.0\n"
                       "ListenAddress ::\n"
                       "HostKey " +
                       dir_ + "/host_" + key_kind +
                       "\n"
                       "PidFile " +
                       run +
                       "/sshd.pid\n"
                       "AuthorizedKeysFile " +
                       dir_ +
                       "/keys/%u\n"
                       "StrictModes no\n"
                       "UsePAM yes\n"
                       "PermitRootLogin yes\n"
                       "PubkeyAuthentication yes\n"
                       "PasswordAuthentication " +
                       std::string(options.password_auth ? "yes" : "no") +
                       "\n"
                       "KbdInteractiveAuthentication " +
                       std::string(options.kbd_interactive ? "yes" : "no") +
                       "\n"
                       "MaxAuthTries 20\n"
                       "UseDNS no\n"
                       "PrintMotd no\n"
                       "PrintLastLog no\n"
                       "LogLevel DEBUG1\n";
  WriteFile(run + "/sshd_config", config);

  std::string script =
      "set -e\n"
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
      run + "/upper,workdir=" + run +
      "/work /etc\n"
      "mount -t tmpfs tmpfs /run\n"
      "mount -t tmpfs tmpfs /var/log\n"
      "mkdir -p /run/sshd\n"
      "chmod 0755 /run/sshd\n"
      // root gets a plain shell and a home of the lab's, so the machine's own
      // root start files play no part.
      "sed -i 's#^root:.*#root:x:0:0:root:" +
      dir_ +
      "/home:/bin/sh#' /etc/passwd\n"
      "cat " +
      run +
      "/passwd.add >> /etc/passwd\n"
      "cat " +
      run +
      "/shadow.add >> /etc/shadow\n"
      "cat " +
      run +
      "/group.add >> /etc/group\n"
      "cp " +
      run +
      "/sudoers /etc/sudoers.d/qv-test\n"
      "chmod 0440 /etc/sudoers.d/qv-test\n"
      "cp " +
      run +
      "/pam /etc/pam.d/sshd\n"
      "cp " +
      run +
      "/pam /etc/pam.d/sudo\n"
      "exec /usr/sbin/sshd -D -f " +
      run + "/sshd_config -E " + dir_ + "/sshd.log\n";
  WriteFile(run + "/start.sh", script, 0755);

  std::string log = dir_ + "/start.log";
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    std::string sh = run + "/start.sh";
    execlp("ip", "ip", "netns", "exec", ns_->name().c_str(), "unshare", "--mount", "--propagation", "private",
           "sh", sh.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
    std::string text = Log();
    if (text.find("Server listening on :: port") != std::string::npos &&
        text.find("Server listening on 0.0.0.0 port") != std::string::npos)
      return {};
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return "sshd ended at start: " + ReadFile(log) + Log();
    }
    std::this_thread::sleep_for(20ms);
  }
  return "sshd did not come up: " + ReadFile(log) + Log();
}

void SshdLab::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ClientKey MakeClientKey(const std::string& dir, const std::string& kind, const std::string& pass_phrase) {
  static int n = 0;
  std::string path = dir + "/client_" + kind + "_" + std::to_string(++n);
  std::vector<std::string> argv{"ssh-keygen",     "-q", "-t", kind, "-N", pass_phrase, "-C",
                                "qv-test-client", "-f", path};
  if (kind == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  RunCommand(argv);
  return {ReadFile(path), Trim(ReadFile(path + ".pub"))};
}

}  // namespace quorval::testing
