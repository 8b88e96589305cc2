// The main window on the offscreen platform, with a scripted file dialog.
#include "app/gui/form1.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/gui_hooks.h"
#include "engine/api/inspect.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "engine/core/disk_file.h"
#include "engine/core/platform.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"
#include "support/error_capture.h"

using namespace keyscope;

namespace {

std::string Fixture(const char* name) {
  return std::string(KEYSCOPE_FIXTURES) + "/" + name;
}

bool HaveFile(const std::string& path) {
  return std::filesystem::exists(path);
}

// Scripts the form's dialog: each run takes the next answer; an empty
// answer cancels. The filter index seen by each run is recorded.
struct TDialogScript {
  std::vector<std::string> answers;
  std::vector<int> filterIndexSeen;
  size_t next = 0;
  void Attach(TForm1& form) {
    form.OpenDialog1.ExecuteHook = [this](TOpenDialog& d) {
      filterIndexSeen.push_back(d.FilterIndex);
      if (next >= answers.size()) return false;
      const std::string& a = answers[next++];
      if (a.empty()) return false;
      d.FileName = a;
      return true;
    };
  }
};

struct TEdits {
  QString name, key, forExpr, length;
  QStringList items;
  int row;
};

TEdits Snapshot(const TForm1& f) {
  TEdits e{f.edtName->text(), f.edtKey->text(), f.edtFor->text(), f.edtLength->text(), {}, 0};
  for (int i = 0; i < f.ListBox1->count(); ++i) e.items << f.ListBox1->item(i)->text();
  e.row = f.ListBox1->currentRow();
  return e;
}

bool Same(const TEdits& a, const TEdits& b) {
  return a.name == b.name && a.key == b.key && a.forExpr == b.forExpr && a.length == b.length &&
         a.items == b.items && a.row == b.row;
}

}  // namespace

class Form1Test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    errors_ = std::make_unique<keyscope::testing::ErrorCapture>(keyscope::testing::kStartEngine);
  }
  void cleanupTestCase() { errors_.reset(); }
  void init() { errors_->Clear(); }
  void cleanup() { QVERIFY2(errors_->Empty(), errors_->Text().c_str()); }

  void ControlsCaptionsAndSettings() {
    TForm1 f;
    QCOMPARE(f.objectName(), QStringLiteral("Form1"));
    QCOMPARE(f.windowTitle(), QStringLiteral("Index File Checker"));
    QCOMPARE(f.Button1->text(), QStringLiteral("Select"));
    QCOMPARE(f.Button2->text(), QStringLiteral("Quit"));
    QCOMPARE(f.Label5->text(), QStringLiteral("Tag:"));
    QCOMPARE(f.Label1->text(), QStringLiteral("Key Expression:"));
    QCOMPARE(f.Label2->text(), QStringLiteral("For Expression:"));
    QCOMPARE(f.Label3->text(), QStringLiteral("Key Length:"));
    QVERIFY(!f.Label4->text().isEmpty());
    QVERIFY(f.Label4->font().pixelSize() > f.Label1->font().pixelSize());
    QVERIFY(f.edtKey->isReadOnly());
    QVERIFY(f.edtFor->isReadOnly());
    QVERIFY(f.edtLength->isReadOnly());
    QVERIFY(!f.edtName->isReadOnly());
    QCOMPARE(QString::fromStdString(f.OpenDialog1.Filter),
             QStringLiteral("FoxPro Index (*.CDX)|*.CDX|DBase 3 Index (*.NDX)|*.NDX|"
                            "DBase 4 Index (*.MDX)|*.MDX|Clipper Index (*.NTX)|*.NTX"));
    QCOMPARE(f.OpenDialog1.FilterIndex, 1);
    QCOMPARE(f.font().family(), QStringLiteral("Liberation Sans"));
    QCOMPARE(f.font().pixelSize(), 13);
    QCOMPARE(f.IndexFile, nullptr);
    QCOMPARE(f.CurrentTag, nullptr);
  }

  void FocusOrder() {
    TForm1 f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    const QWidget* order[] = {f.Button1,   f.ListBox1, f.edtKey, f.edtFor,
                              f.edtLength, f.edtName,  f.Button2};
    f.Button1->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.Button1));
    for (size_t i = 1; i < std::size(order); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), order[i]);
    }
  }

  void NothingIsClippedOrOverlapping() {
    TForm1 f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QList<QWidget*> controls = {f.Button1, f.edtName, f.Label5, f.ListBox1,  f.Label1,  f.edtKey,
                                f.Label2,  f.edtFor,  f.Label3, f.edtLength, f.Button2, f.Label4};
    for (QWidget* w : controls) {
      QVERIFY2(f.rect().contains(w->geometry()), qPrintable(w->objectName()));
      if (auto* label = qobject_cast<QLabel*>(w)) {
        int needed = label->fontMetrics().horizontalAdvance(label->text());
        QVERIFY2(label->width() >= needed, qPrintable(label->objectName()));
        QVERIFY2(label->height() >= label->fontMetrics().height(), qPrintable(label->objectName()));
      }
      if (auto* button = qobject_cast<QPushButton*>(w))
        QVERIFY(button->width() >= button->fontMetrics().horizontalAdvance(button->text()));
    }
    // The labels of the details stay left of their edits.
    QVERIFY(f.Label1->geometry().right() < f.edtKey->geometry().left());
    QVERIFY(f.Label2->geometry().right() < f.edtFor->geometry().left());
    QVERIFY(f.Label3->geometry().right() < f.edtLength->geometry().left());
  }

  void CancelKeepsEverything() {
    TForm1 f;
    TDialogScript script;
    script.answers = {""};
    script.Attach(f);
    f.edtName->setText("typed");
    TEdits before = Snapshot(f);
    f.Button1Click();
    QVERIFY(Same(before, Snapshot(f)));
    QCOMPARE(f.IndexFile, nullptr);
    QCOMPARE(f.OpenDialog1.FilterIndex, 1);
  }

  void UnknownExtensionAndMissingFileEmptyTheListAndKeepTheEdits() {
    if (!HaveFile(Fixture("peer/a_small.cdx"))) QSKIP("no fixture");
    TForm1 f;
    TDialogScript script;
    script.answers = {Fixture("peer/a_small.cdx"), "/tmp/MY.DATA.CDX", Fixture("peer/a_small.cdx"),
                      "/nonexistent/dir/missing.ntx"};
    script.Attach(f);
    for (int round = 0; round < 2; ++round) {
      f.Button1Click();
      QVERIFY(f.ListBox1->count() > 0);
      TEdits shown = Snapshot(f);
      int filterIndex = f.OpenDialog1.FilterIndex;
      f.Button1Click();  // MY.DATA.CDX: no format; missing.ntx: the constructor fails
      QCOMPARE(f.ListBox1->count(), 0);
      QCOMPARE(f.IndexFile, nullptr);
      QCOMPARE(f.edtName->text(), shown.name);
      QCOMPARE(f.edtKey->text(), shown.key);
      QCOMPARE(f.edtFor->text(), shown.forExpr);
      QCOMPARE(f.edtLength->text(), shown.length);
      if (round == 0) QCOMPARE(f.OpenDialog1.FilterIndex, filterIndex);  // unchanged: no format
    }
    // A missing NTX still chose a format: the filter index moved to it.
    QCOMPARE(f.OpenDialog1.FilterIndex, 4);
  }

  void EachFormatListsItsTagsAndShowsTheFirst_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("filterIndex");
    QTest::newRow("cdx") << QString::fromStdString(Fixture("peer/a_small.cdx")) << 1;
    QTest::newRow("ndx") << QString::fromStdString(Fixture("peer/ndx_t5_name.ndx")) << 2;
    QTest::newRow("mdx") << QString::fromStdString(Fixture("peer/mdx_t5.mdx")) << 3;
    QTest::newRow("ntx") << QString::fromStdString(Fixture("peer/a_ns_name.ntx")) << 4;
  }
  void EachFormatListsItsTagsAndShowsTheFirst() {
    QFETCH(QString, path);
    QFETCH(int, filterIndex);
    if (!HaveFile(path.toStdString())) QSKIP("no fixture");
    TForm1 f;
    TDialogScript script;
    script.answers = {path.toStdString()};
    script.Attach(f);
    f.Button1Click();
    QVERIFY(f.IndexFile != nullptr);
    QCOMPARE(f.OpenDialog1.FilterIndex, filterIndex);
    std::vector<std::string> names = ListTags(*f.IndexFile);
    QCOMPARE(f.ListBox1->count(), int(names.size()));
    QVERIFY(f.ListBox1->count() > 0);
    for (int i = 0; i < f.ListBox1->count(); ++i)
      QCOMPARE(f.ListBox1->item(i)->text(), QString::fromLatin1(names[size_t(i)].c_str()));
    QCOMPARE(f.ListBox1->currentRow(), 0);
    QCOMPARE(f.CurrentTag, f.IndexFile->TagAt(0));
    auto details = TagDetails(*f.IndexFile, 0);
    QVERIFY(details.has_value());
    QCOMPARE(f.edtKey->text(), QString::fromLatin1(details->KeyExpr.c_str()));
    QCOMPARE(f.edtFor->text(), QString::fromLatin1(details->ForExpr.c_str()));
    QCOMPARE(f.edtLength->text(), QString::fromStdString(details->KeyLength));
    QCOMPARE(f.edtName->text(), path);
    // The next run of the dialog preselects the same kind of file.
    f.Button1Click();
    QCOMPARE(script.filterIndexSeen.back(), filterIndex);
  }

  void SelectingAnotherTagAndCancellingAfterASelection() {
    if (!HaveFile(Fixture("peer/a_small.cdx"))) QSKIP("no fixture");
    TForm1 f;
    TDialogScript script;
    script.answers = {Fixture("peer/a_small.cdx"), ""};
    script.Attach(f);
    f.Button1Click();
    QVERIFY(f.ListBox1->count() > 1);
    // A tag without FOR shows an empty edtFor; one with FOR shows it.
    int withFor = -1, withoutFor = -1;
    for (int i = 0; i < f.IndexFile->TagCount(); ++i)
      (f.IndexFile->TagAt(i)->ForExpr.empty() ? withoutFor : withFor) = i;
    QVERIFY(withFor >= 0 && withoutFor >= 0);
    f.ListBox1->setCurrentRow(withFor);
    QVERIFY(!f.edtFor->text().isEmpty());
    f.edtName->setText("edited");
    f.ListBox1->setCurrentRow(withoutFor);
    QCOMPARE(f.edtFor->text(), QString());
    QCOMPARE(f.CurrentTag, f.IndexFile->TagAt(withoutFor));
    QCOMPARE(f.edtLength->text(), QString::number(f.IndexFile->TagAt(withoutFor)->KeyLength));
    QCOMPARE(f.edtName->text(), QStringLiteral("edited"));  // never read back, never reset
    TEdits before = Snapshot(f);
    TIndexFile* file = f.IndexFile;
    f.Button1Click();  // cancelled
    QVERIFY(Same(before, Snapshot(f)));
    QCOMPARE(f.IndexFile, file);
  }

  void ClickOnTheEmptyListChangesNothing() {
    TForm1 f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.edtKey->setText("k");
    f.edtFor->setText("f");
    f.edtLength->setText("9");
    TEdits before = Snapshot(f);
    QTest::mouseClick(f.ListBox1->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    f.ListBox1Click();
    QVERIFY(Same(before, Snapshot(f)));
    QCOMPARE(f.CurrentTag, nullptr);
  }

  void AnIndexWithoutTags() {
    QDir().mkpath(QStringLiteral(KEYSCOPE_BINARY_DIR "/scratch"));
    std::string path = KEYSCOPE_BINARY_DIR "/scratch/notags.cdx";
    std::filesystem::remove(path);
    {
      auto made = CreateIndex(TIndexFormat::Cdx, path, nullptr);
      if (made == nullptr) {
        errors_->Clear();
        QSKIP("the CDX driver cannot create a file");
      }
    }
    TForm1 f;
    TDialogScript script;
    script.answers = {path};
    script.Attach(f);
    f.edtKey->setText("k");
    f.edtFor->setText("f");
    f.edtLength->setText("9");
    f.Button1Click();
    QVERIFY(f.IndexFile != nullptr);
    QCOMPARE(f.ListBox1->count(), 0);
    QCOMPARE(f.ListBox1->currentRow(), -1);
    QCOMPARE(f.edtKey->text(), QStringLiteral("k"));
    QCOMPARE(f.edtFor->text(), QStringLiteral("f"));
    QCOMPARE(f.edtLength->text(), QStringLiteral("9"));
    QCOMPARE(f.edtName->text(), QString::fromStdString(path));
    std::filesystem::remove(path);
  }

  void QuitClosesTheWindow() {
    TForm1 f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QTest::mouseClick(f.Button2, Qt::LeftButton);
    QVERIFY(!f.isVisible());
  }

  void MessageHookProcessesEventsDuringARetry() {
    InstallGuiHooks();
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    QVERIFY(!Env().ProcessMessages());
    QVERIFY(fired);
  }

  void RetryKeepsTheWindowSystemRunning() {
    InstallGuiHooks();
    bool ready = false;
    QTimer::singleShot(100, [&] { ready = true; });
    QElapsedTimer clock;
    clock.start();
    // Succeeds only once the timer has fired, which needs Qt's events.
    QVERIFY(TimedRetry([&] { return ready; }));
    QVERIFY(clock.elapsed() < 3000);
  }

  // In a child process: what ends the program there must not end the tests.
  static int InChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  void DefaultHandlerShowsTheBoxThenHalts() {
    int status = InChild([] {
      InstallGuiHooks();
      QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box->buttons().size() != 1 ||
            box->text() != QStringLiteral("Ordix Error 2, SubCode 1107, /DATA/CUST.NTX"))
          _exit(3);
        box->button(QMessageBox::Ok)->click();
      });
      DefaultErrorHandler(2, 1107, "/DATA/CUST.NTX");
      return 4;  // not reached: the handler halts
    });
    QCOMPARE(status, 0);
    // Subcode -7 shows the box and returns.
    int returned = InChild([] {
      InstallGuiHooks();
      QTimer::singleShot(0, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
          box->button(QMessageBox::Ok)->click();
      });
      DefaultErrorHandler(2, kSubNoHalt, "note");
      return 5;
    });
    QCOMPARE(returned, 5);
  }

  void AQuitDuringARetryIsSeenByTheHook() {
    int status = InChild([] {
      InstallGuiHooks();
      QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
      return ProcessGuiMessages() ? 0 : 1;
    });
    QCOMPARE(status, 0);
  }

  void ErrorBoxHasOneOkButton() {
    InstallGuiHooks();
    QString shownText;
    int buttons = -1;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      shownText = box->text();
      buttons = int(box->buttons().size());
      icon = box->icon();
      box->button(QMessageBox::Ok)->click();
    });
    Env().ShowError("Ordix Error 2, SubCode 1107, /DATA/CUST.NTX");
    QCOMPARE(shownText, QStringLiteral("Ordix Error 2, SubCode 1107, /DATA/CUST.NTX"));
    QCOMPARE(buttons, 1);
    QCOMPARE(icon, QMessageBox::Critical);
  }

  void ScreenshotOfACdxFile() {
    // The bundled sample, so the picture exists without the shared fixtures.
    const std::string sample = std::string(KEYSCOPE_SOURCE_DIR) + "/samples/sample.cdx";
    TForm1 f;
    TDialogScript script;
    script.answers = {sample};
    script.Attach(f);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.Button1Click();
    // Show a tag with a FOR expression, so every edit holds text.
    for (int i = 0; i < f.IndexFile->TagCount(); ++i)
      if (!f.IndexFile->TagAt(i)->ForExpr.empty()) {
        f.ListBox1->setCurrentRow(i);
        break;
      }
    QApplication::processEvents();
    // Every tag name fits the list beside its scroll bar.
    for (int i = 0; i < f.ListBox1->count(); ++i) {
      QString name = f.ListBox1->item(i)->text();
      QVERIFY2(
          f.ListBox1->fontMetrics().horizontalAdvance(name) + 6 <= f.ListBox1->viewport()->width(),
          qPrintable(name));
    }
    QDir().mkpath(QStringLiteral(KEYSCOPE_BINARY_DIR "/artifacts"));
    QVERIFY(f.grab().save(QStringLiteral(KEYSCOPE_BINARY_DIR "/artifacts/keyscope-gui.png")));
  }

 private:
  std::unique_ptr<keyscope::testing::ErrorCapture> errors_;
};

QTEST_MAIN(Form1Test)
#include "form1_test.moc"
