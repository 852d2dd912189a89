// SPDX-License-Identifier: GPL-3.0-or-later
// Measures the desktop program on the offscreen platform: window construction to the first "list"
// answer shown in the profile selector (median of 10, real quorval-core, store of 10 profiles), and
// the resident memory of the GUI process idle and after 100 log lines (scripted stand-in core).
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextEdit>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/profile/profile.h"
#include "core/store/store.h"
#include "gui/app.h"
#include "gui/window.h"

namespace {

bool prepareStore(int profiles) {
  quorval::store::Store s = quorval::store::Fresh();
  for (int i = 0; i < profiles; ++i) {
    quorval::profile::Profile p;
    p.version = 1;
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    p.id = id;
    p.name = "Сервер номер " + std::to_string(i + 1);
    p.server_ygg = "200:1234::" + std::to_string(i + 1);
    p.port = 51840;
    p.address = "10.89.0.2/32";
    p.server_address = "10.89.0.1";
    p.private_key = quorval::profile::RandomKey();
    p.server_public_key = quorval::profile::RandomKey();
    p.preshared_key = quorval::profile::RandomKey();
    p.dns = "1.1.1.1";
    p.mtu = 1200;
    p.peers = std::vector<std::string>{"tls://peer.example.org:443"};
    if (!s.Add(p)) return false;
  }
  return bool(quorval::store::Save(s));
}

// Resident set of this process in KiB.
long residentKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

void processFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

template <typename Done>
bool waitUntil(Done done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  quorval::gui::setupApplication(app);

  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  if (!prepareStore(10)) {
    std::fprintf(stderr, "cannot prepare the store\n");
    return 2;
  }

  std::vector<double> startMs;
  for (int run = 0; run < 10; ++run) {
    QElapsedTimer t;
    t.start();
    quorval::gui::Window window(QStringLiteral(QUORVAL_CORE_BIN));
    window.show();
    if (!waitUntil([&] { return window.profileBox->count() == 10; })) {
      std::fprintf(stderr, "no list answer within 10 s\n");
      return 1;
    }
    startMs.push_back(t.nsecsElapsed() / 1e6);
    window.close();
  }
  // Reference in the same run: the core started with QProcess and asked for the list, no window.
  std::vector<double> coreMs;
  for (int run = 0; run < 10; ++run) {
    QElapsedTimer t;
    t.start();
    QProcess core;
    core.start(QStringLiteral(QUORVAL_CORE_BIN), {});
    core.waitForStarted(3000);
    core.write("{\"id\":1,\"op\":\"list\"}\n");
    while (!core.canReadLine() && core.waitForReadyRead(10000)) {
    }
    coreMs.push_back(t.nsecsElapsed() / 1e6);
    core.closeWriteChannel();
    core.waitForFinished(3000);
  }
  std::sort(startMs.begin(), startMs.end());
  std::sort(coreMs.begin(), coreMs.end());
  std::printf("window construction to the first list answer in the selector, 10 profiles, 10 runs:\n");
  std::printf("  window + core  median %.2f ms   min %.2f ms   max %.2f ms\n", (startMs[4] + startMs[5]) / 2,
              startMs.front(), startMs.back());
  std::printf(
      "  core alone     median %.2f ms   min %.2f ms   max %.2f ms   (reference: QProcess start and list)\n",
      (coreMs[4] + coreMs[5]) / 2, coreMs.front(), coreMs.back());

  // Memory: a stand-in core that lists one profile, then sends 100 progress lines on cue.
  QTemporaryDir work;
  const QString cue = work.filePath(QStringLiteral("go"));
  QString script = QStringLiteral(
                       "read\nwrite {\"data\":{\"profiles\":[{\"name\":\"A\"}],\"selected\":0},\"id\":1}\\n\n"
                       "waitfile %1\n")
                       .arg(cue);
  for (int i = 1; i <= 100; ++i)
    script += QStringLiteral(
                  "write {\"text\":\"Строка журнала %1: этап установки на сервере\",\"type\":"
                  "\"progress\"}\\n\n")
                  .arg(i);
  QFile scriptFile(work.filePath(QStringLiteral("core.script")));
  scriptFile.open(QIODevice::WriteOnly);
  scriptFile.write(script.toUtf8());
  scriptFile.close();
  qputenv("QUORVAL_STANDIN_CORE_SCRIPT", scriptFile.fileName().toUtf8());

  const long before = residentKiB();
  quorval::gui::Window window(QStringLiteral(QUORVAL_STANDIN_BIN));
  window.show();
  waitUntil([&] { return window.profileBox->count() == 1; });
  processFor(500);
  const long idle = residentKiB();
  QFile(cue).open(QIODevice::WriteOnly);
  waitUntil([&] { return window.logView->document()->blockCount() >= 100; });
  processFor(500);
  const long logged = residentKiB();
  std::printf("resident memory of the GUI process (this process, offscreen):\n");
  std::printf("  before the window %ld KiB   window idle %ld KiB   after 100 log lines %ld KiB (+%ld KiB)\n",
              before, idle, logged, logged - idle);
  window.close();
  return 0;
}
