// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for quorval-core and pkexec in the GUI tests. It follows a script instead of doing
// real work, and records its arguments and every input line in a log for the test to read.
//
// The role comes from how it is started: as "pkexec" (by name), as "quorval-core --vpn", as
// "quorval-core --vpn-recover", or as the control service. Each role reads QUORVAL_STANDIN_<ROLE>_SCRIPT
// and logs to QUORVAL_STANDIN_<ROLE>_LOG (ROLE: CORE, VPN, RECOVER, PKEXEC). A pkexec without a script
// runs the program it was given, as pkexec does.
//
// Script lines (text after the command may hold \n, \t and \\):
//   read             read one input line
//   write TEXT       write TEXT to standard output (no newline added)
//   stderr TEXT      write TEXT to standard error
//   sleep MS         pause
//   waitfile PATH    wait until PATH exists
//   waiteof          read input lines until the input ends
//   exit CODE        end with that status
//   answer OP DATA   read requests until one with "op" OP comes and answer it with DATA (JSON) under
//                    its id; every other request gets "неизвестная команда", as from a core that
//                    knows only the operations the script answers ("hostkey", "fingerprint", …)
//   fail OP ERROR    the same, but the request OP is answered with the error text ERROR
// After the last line the stand-in reads its input to the end and exits with status 0.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string logPath;

void logLine(const std::string& text) {
  if (logPath.empty()) return;
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// Reads one line from standard input, unbuffered so nothing is read ahead of the script.
bool readLine(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

bool readLogged() {
  std::string line;
  if (!readLine(line)) {
    logLine("eof");
    return false;
  }
  logLine("in " + line);
  return true;
}

void waitEof() {
  while (readLogged()) {
  }
}

// Answers requests as "answer" and "fail" above; false when the input ends first.
bool answerOp(const std::string& rest, bool failure) {
  const size_t space = rest.find(' ');
  const std::string op = rest.substr(0, space);
  const std::string value = space == std::string::npos ? "null" : rest.substr(space + 1);
  for (;;) {
    std::string line;
    if (!readLine(line)) {
      logLine("eof");
      return false;
    }
    logLine("in " + line);
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    const nlohmann::json id =
        request.is_object() ? request.value("id", nlohmann::json(0)) : nlohmann::json(0);
    const bool wanted = request.is_object() && request.value("op", std::string()) == op;
    nlohmann::json reply = {{"data", nullptr}, {"id", id}};
    if (!wanted) {
      reply["error"] = "неизвестная команда";
    } else if (failure) {
      reply["error"] = value;
    } else {
      reply["data"] = nlohmann::json::parse(value);
    }
    writeAll(1, reply.dump() + "\n");
    if (wanted) return true;
  }
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string base = self.substr(self.rfind('/') + 1);
  std::string role = base == "pkexec"                                    ? "PKEXEC"
                     : (argc == 2 && std::strcmp(argv[1], "--vpn") == 0) ? "VPN"
                     : (argc == 2 && std::strcmp(argv[1], "--vpn-recover") == 0) ? "RECOVER"
                                                                         : "CORE";
  std::string script = envOr(("QUORVAL_STANDIN_" + role + "_SCRIPT").c_str());
  logPath = envOr(("QUORVAL_STANDIN_" + role + "_LOG").c_str());

  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  logLine("args " + args);

  if (role == "PKEXEC" && script.empty()) {
    if (argc < 2) return 127;
    ::execv(argv[1], argv + 1);
    return 127;
  }

  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : unescape(line.substr(space + 1));
    if (command == "read") {
      if (!readLogged()) return 0;
    } else if (command == "write") {
      writeAll(1, rest);
    } else if (command == "stderr") {
      writeAll(2, rest);
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (command == "waitfile") {
      while (::access(rest.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (command == "waiteof") {
      waitEof();
    } else if (command == "answer" || command == "fail") {
      if (!answerOp(rest, command == "fail")) return 0;
    } else if (command == "exit") {
      return std::atoi(rest.c_str());
    } else {
      writeAll(2, "stand-in: unknown script command " + command + "\n");
      return 99;
    }
  }
  waitEof();
  return 0;
}
