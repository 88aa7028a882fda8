// The demo's full update through the real Qt event loop: hidflash-demo runs
// headless as a child process, presses B1, waits for the end of the update,
// saves a screenshot and prints the operator log.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "gui_test_util.h"
#include "texts/texts.h"

namespace hidflash::lin {
namespace {

TEST(Demo, HeadlessRunDoesAFullUpdate) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString shot = dir.filePath("demo.png");

  QProcess demo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  demo.setProcessEnvironment(env);
  demo.start(QStringLiteral(HIDFLASH_DEMO_BINARY),
             {"--headless", "--screenshot", shot, "--limit", "240"});
  ASSERT_TRUE(demo.waitForStarted());
  // Generous: the update takes seconds; the limit only ends a hang.
  ASSERT_TRUE(demo.waitForFinished(280 * 1000));
  const QString out = QString::fromUtf8(demo.readAllStandardOutput());
  const QString err = QString::fromUtf8(demo.readAllStandardError());

  EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(demo.exitCode(), 0) << out.toStdString() << err.toStdString();
  const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.last(), testing::qs(texts::kUpdateDone));
  EXPECT_TRUE(lines.contains(testing::qs(texts::kEraseDone)));

  const QImage image(shot);
  ASSERT_FALSE(image.isNull()) << shot.toStdString();
  EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(567, 169));
}

}  // namespace
}  // namespace hidflash::lin
