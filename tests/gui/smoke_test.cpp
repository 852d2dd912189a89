// SPDX-License-Identifier: GPL-3.0-or-later
// The installed program under a real X server (Xvfb): --smoke-test writes a picture of the window
// and exits 0.
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kPreview = QStringLiteral("/tmp/quorval-linux-preview.png");

int countColour(const QImage& image, QRgb colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if ((image.pixel(x, y) & 0xffffff) == (colour & 0xffffff)) ++count;
  return count;
}

}  // namespace

class SmokeTest : public QObject {
  Q_OBJECT

 private slots:
  void previewOfTheWindow() {
    const QString xvfbRun = QStandardPaths::findExecutable("xvfb-run");
    if (xvfbRun.isEmpty()) QSKIP("xvfb-run is not installed (package xvfb)");
    QFile::remove(kPreview);
    QVERIFY(!QFileInfo::exists(kPreview));

    QTemporaryDir config;
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());
    env.remove("QT_QPA_PLATFORM");
    program.setProcessEnvironment(env);
    program.start(xvfbRun,
                  {"-a", "-s", "-screen 0 1280x1024x24", QStringLiteral(QUORVAL_GUI_BIN), "--smoke-test"});
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);

    QImage image;
    QVERIFY2(image.load(kPreview, "PNG"), "the preview is not a PNG file");
    QCOMPARE(image.size(), QSize(460, 720));
    // The window's background and the power button's teal glyph are both there.
    QVERIFY(countColour(image, qRgb(0x0e, 0x19, 0x1d)) > image.width() * image.height() / 4);
    QVERIFY(countColour(image, qRgb(0x46, 0xe5, 0xcf)) > 50);
    // The core was started as in a normal run: it created its store.
    QVERIFY(QFileInfo::exists(config.filePath("Quorval/profiles.dat")));
  }
};

QTEST_GUILESS_MAIN(SmokeTest)
#include "smoke_test.moc"
