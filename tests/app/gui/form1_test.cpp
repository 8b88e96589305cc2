// The main window on the offscreen platform, with a scripted file dialog.
#include "app/gui/form1.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QtTest/QtTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/gui_hooks.h"
#include "engine/api/inspect.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "engine/core/index_file.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"
#include "support/error_capture.h"

using namespace keyscope;

namespace {

// Joins the name to the fixture directory given at build time. Nothing here checks that the file
// is there, so tests that open an index from this path ask HaveFile first and skip without it.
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
  // One entry for each run of the dialog, cancelled runs included, because the hook records the
  // index before it looks at the answers.
  std::vector<int> filterIndexSeen;
  // The next answer to hand out. It only moves forward, so one script serves several clicks on the
  // same form.
  size_t next = 0;
  void Attach(TForm1& form) {
    // The hook keeps a pointer to this script, so the script must stay alive and in place for as
    // long as the form may run its dialog.
    form.OpenDialog1.ExecuteHook = [this](TOpenDialog& d) {
      filterIndexSeen.push_back(d.FilterIndex);
      // Running out of answers cancels as well, so an extra click never reads past the end of the
      // vector.
      if (next >= answers.size()) return false;
      const std::string& a = answers[next++];
      if (a.empty()) return false;
      d.FileName = a;
      return true;
    };
  }
};

// What a cancelled dialog or an empty click must leave alone: the four edits, the tag names and
// the current row. The key list, the table and the check results are not part of it.
struct TEdits {
  QString name, key, forExpr, length;
  QStringList items;
  int row;
};

// Copies the texts out of the widgets, so the result stays as it was while the form changes. The
// row is -1 when the list has no current item.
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

// Names a file of the samples directory in the source tree. Tests built on these do not skip, and
// can state exact counts and record numbers.
std::string Sample(const char* ext) {
  return std::string(KEYSCOPE_SOURCE_DIR) + "/samples/sample." + ext;
}

// Makes the scratch directory on each call, so a caller can write at once. The file itself is
// neither created nor emptied, and the callers remove what they wrote.
std::string Scratch(const std::string& name) {
  QDir().mkpath(QStringLiteral(KEYSCOPE_BINARY_DIR "/scratch/gui"));
  return std::string(KEYSCOPE_BINARY_DIR "/scratch/gui/") + name;
}

struct TCli {
  // Stays -1 unless the program ended by itself. Exit codes are not negative here, so a crash or a
  // time-out cannot pass for a result.
  int status = -1;
  QString out, err;
};

// The command line on the same files, bounded in time.
TCli RunCli(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral(KEYSCOPE_CLI), args);
  TCli r;
  // False after 30 seconds, and also when the program could not be started. The process is then
  // killed and given 5 seconds to end, and the caller gets status -1 with both texts empty.
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished(5000);
    return r;
  }
  // exitCode() means something only after a normal exit, so a crash is turned into -1 here.
  r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

// The lines of `keyscope keys` as (record number, key).
QList<QPair<QString, QString>> CliKeys(const std::string& index, const QString& tag,
                                       const std::string& table, bool reverse = false) {
  QStringList args = {QStringLiteral("keys"),    QString::fromStdString(index),
                      QStringLiteral("--tag"),   tag,
                      QStringLiteral("--table"), QString::fromStdString(table)};
  if (reverse) args << QStringLiteral("--reverse");
  // The exit status is not looked at. A failed run shows up as an empty or short list, which the
  // callers rule out by checking its size.
  TCli r = RunCli(args);
  QList<QPair<QString, QString>> lines;
  // The first ten columns hold the padded record number and the key starts at column 12. Nine
  // blanks, "8", two blanks and "Novak" give ("8", "Novak"). Only the number is trimmed, so blanks
  // inside or after the key still count in a comparison.
  for (const QString& line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    lines.append({line.left(10).trimmed(), line.mid(12)});
  return lines;
}

// Reads both columns as the view displays them, record number first, in the same shape as the
// pairs from CliKeys, so the two can be compared directly.
QPair<QString, QString> Row(const TForm1& f, int row) {
  return {f.KeyModel->data(f.KeyModel->index(row, 0), Qt::DisplayRole).toString(),
          f.KeyModel->data(f.KeyModel->index(row, 1), Qt::DisplayRole).toString()};
}

// Returns 0 for no selection. Qt keeps the current index and the selection apart, so a row that is
// current but not selected also gives 0.
int SelectedRecord(const TForm1& f) {
  QModelIndex at = f.KeyList->currentIndex();
  if (!at.isValid() || !f.KeyList->selectionModel()->isRowSelected(at.row(), {})) return 0;
  return f.KeyModel->EntryAt(at.row()).RecNo;
}

// Works through the list's current row, as a user's choice would. An unknown name leaves the row
// as it is, and if two tags shared a name the last would win.
void SelectTag(TForm1& f, const QString& name) {
  for (int i = 0; i < f.ListBox1->count(); ++i)
    if (f.ListBox1->item(i)->text() == name) f.ListBox1->setCurrentRow(i);
}

// Clicks OK on every message box that comes up while it lives, keeping
// their texts.
class TBoxCloser {
 public:
  // A message box blocks its caller in an event loop of its own. The timer still fires inside that
  // loop, so the box can be closed while the call under test is waiting on it. The object must
  // therefore exist before that call is made.
  TBoxCloser() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The cast gives null both when no modal window is up and when it is some other kind of
      // window, so such ticks do nothing.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        // The text is taken before the click, since the click ends the box.
        texts << box->text();
        box->button(QMessageBox::Ok)->click();
      }
    });
    timer_.start();
  }
  // One entry for each box closed, in order. Tests check the size to be sure that one failure
  // raised exactly one box.
  QStringList texts;

 private:
  QTimer timer_;
};

// The stream is a temporary that is closed at the end of the statement, so the whole content is
// written out before the caller opens the file. Binary mode keeps index bytes unchanged.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), std::streamsize(bytes.size()));
}

// Reads byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot whose name ends in
// _data supplies the rows for its namesake. One error capture lives through the whole run. It is
// emptied before each test and must be empty after it, so an engine error that a test did not
// expect fails that test even when its own checks pass.
class Form1Test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Starts the capture before any form exists and holds it until cleanupTestCase, so the tests
    // share one engine start.
    errors_ = std::make_unique<keyscope::testing::ErrorCapture>(keyscope::testing::kStartEngine);
    // The recent files of these runs are kept apart from the user's.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QStringLiteral(KEYSCOPE_BINARY_DIR "/scratch/gui-settings"));
    // setPath affects only QSettings objects made afterwards, so this one already opens the
    // redirected file. Clearing it drops the entries left by an earlier run.
    QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("keyscope"),
              QStringLiteral("keyscope-gui"))
        .clear();
  }
  void cleanupTestCase() { errors_.reset(); }
  void init() { errors_->Clear(); }
  // Runs after every test, failed and skipped ones too. A test that provokes a captured error on
  // purpose has to clear it first.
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
    // The index counts the filter pairs from 1 in the order of the string above: CDX 1, NDX 2, MDX
    // 3, NTX 4. The other tests use these numbers.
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
    // The expected Tab order, starting at the first button. Each step sends one Tab to whatever
    // has the focus, so a control put in between fails at the step where it appears.
    const QWidget* order[] = {f.Button1,   f.ListBox1, f.edtKey, f.edtFor,
                              f.edtLength, f.edtName,  f.Button2};
    f.Button1->setFocus();
    // Focus arrives only once the window is active, which may take a few events, so this waits for
    // it. The cast gives both sides the same type, as QCOMPARE needs.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.Button1));
    for (size_t i = 1; i < std::size(order); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), order[i]);
    }
  }

  // Checks three things: each control lies inside the form, labels and buttons have room for their
  // text, and the three detail labels end before their edits begin. Other pairs of controls are
  // not compared.
  void NothingIsClippedOrOverlapping() {
    TForm1 f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QList<QWidget*> controls = {f.Button1, f.edtName, f.Label5, f.ListBox1,  f.Label1,  f.edtKey,
                                f.Label2,  f.edtFor,  f.Label3, f.edtLength, f.Button2, f.Label4};
    for (QWidget* w : controls) {
      QVERIFY2(f.rect().contains(w->geometry()), qPrintable(w->objectName()));
      if (auto* label = qobject_cast<QLabel*>(w)) {
        // Measured with the label's own font, so the larger font of Label4 is taken into account.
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
    // A text that came from no file, so a cancelled run that cleared or refilled the edit would be
    // noticed.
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
    // Each round takes two answers, a good index and then one that cannot be opened. The good one
    // comes first so that there is a list to empty and there are details to keep.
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
      // The edits are compared one by one because Same would also compare the tag list, which is
      // meant to differ here.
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
    // The expected names come from the engine's own listing of the open file, so the test needs no
    // fixed names for the fixtures.
    std::vector<std::string> names = ListTags(*f.IndexFile);
    QCOMPARE(f.ListBox1->count(), int(names.size()));
    QVERIFY(f.ListBox1->count() > 0);
    for (int i = 0; i < f.ListBox1->count(); ++i)
      QCOMPARE(f.ListBox1->item(i)->text(), QString::fromLatin1(names[size_t(i)].c_str()));
    QCOMPARE(f.ListBox1->currentRow(), 0);
    // Compares pointers: the form must refer to the tag object held by the open file, not to an
    // equal one.
    QCOMPARE(f.CurrentTag, f.IndexFile->TagAt(0));
    auto details = TagDetails(*f.IndexFile, 0);
    QVERIFY(details.has_value());
    QCOMPARE(f.edtKey->text(), QString::fromLatin1(details->KeyExpr.c_str()));
    QCOMPARE(f.edtFor->text(), QString::fromLatin1(details->ForExpr.c_str()));
    QCOMPARE(f.edtLength->text(), QString::fromStdString(details->KeyLength));
    QCOMPARE(f.edtName->text(), path);
    // The next run of the dialog preselects the same kind of file.
    f.Button1Click();
    // The script has no answer left for this second run, so the dialog was cancelled, but only
    // after the hook had noted the index it was opened with.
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
    // The conditional picks which variable receives the row, so each ends up with the last tag of
    // its kind. If the fixture lacked one kind, its variable would stay -1 and the next check
    // would fail.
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
    // Keeping the pointer shows that a cancelled dialog leaves the same file open, where equal
    // texts alone could also come from opening it again.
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
    // Tries both ways in: a real click where no item lies, then the handler itself, in case the
    // list sends no signal for such a click.
    QTest::mouseClick(f.ListBox1->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    f.ListBox1Click();
    QVERIFY(Same(before, Snapshot(f)));
    QCOMPARE(f.CurrentTag, nullptr);
  }

  void AnIndexWithoutTags() {
    QDir().mkpath(QStringLiteral(KEYSCOPE_BINARY_DIR "/scratch"));
    std::string path = KEYSCOPE_BINARY_DIR "/scratch/notags.cdx";
    // Removes what an interrupted run may have left, so that the index is created from nothing.
    std::filesystem::remove(path);
    {
      // The inner scope lets go of the new index before the form opens the same path.
      auto made = CreateIndex(TIndexFormat::Cdx, path, nullptr);
      if (made == nullptr) {
        // Without this the captured error would make cleanup fail a test that only means to skip.
        errors_->Clear();
        QSKIP("the CDX driver cannot create a file");
      }
    }
    TForm1 f;
    TDialogScript script;
    script.answers = {path};
    script.Attach(f);
    // Marker texts: with no tag to show, no details may be written, so they have to survive the
    // opening. The name edit does change, since the file itself opened.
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
    // A zero timer fires the next time events are processed, so the flag shows that the hook
    // really ran them. The false result of ProcessMessages means that no quit was seen.
    QTimer::singleShot(0, [&] { fired = true; });
    QVERIFY(!Env().ProcessMessages());
    QVERIFY(fired);
  }

  void RetryKeepsTheWindowSystemRunning() {
    InstallGuiHooks();
    bool ready = false;
    // The condition turns true only through the event loop. A retry that merely slept would run to
    // its end without success.
    QTimer::singleShot(100, [&] { ready = true; });
    QElapsedTimer clock;
    clock.start();
    // Succeeds only once the timer has fired, which needs Qt's events.
    QVERIFY(TimedRetry([&] { return ready; }));
    QVERIFY(clock.elapsed() < 3000);
  }

  // In a child process: what ends the program there must not end the tests.
  static int InChild(const std::function<int()>& body) {
    // Empties the output buffers before the fork. Otherwise the child would inherit pending text
    // and could write it a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    // _exit ends the child without exit handlers or static destructors, which belong to the
    // parent's test run. The value of the body becomes the exit status, so it must fit in 0 to
    // 255.
    if (pid == 0) _exit(body());
    int status = 0;
    // A child ended by a signal gives -1, which differs from every exit status.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  void DefaultHandlerShowsTheBoxThenHalts() {
    int status = InChild([] {
      InstallGuiHooks();
      // Queued before the handler is called, because the handler blocks in the box. The timer then
      // fires inside the box's event loop, checks the box and clicks it away.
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
    // The codes tell the outcomes apart: 3 means no box or the wrong one, 4 means the handler came
    // back, and 0 means it ended the program after the click.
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
    // 5 is reached only if the handler returned. Had it halted as above, the status would be 0.
    QCOMPARE(returned, 5);
  }

  void AQuitDuringARetryIsSeenByTheHook() {
    int status = InChild([] {
      InstallGuiHooks();
      // Posted events belong to Qt, which deletes them after delivery, so the event has to be on
      // the heap. The child process keeps the quit away from the tests that follow.
      QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
      return ProcessGuiMessages() ? 0 : 1;
    });
    QCOMPARE(status, 0);
  }

  void ErrorBoxHasOneOkButton() {
    InstallGuiHooks();
    QString shownText;
    // Starts at a count no box can have, so a box that was never inspected fails the comparison
    // below.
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

  void EachSampleShowsTheKeysOfKeys_data() {
    QTest::addColumn<QString>("ext");
    // The extension is both the row's name and its data; the test builds the sample's path from
    // it.
    for (const char* ext : {"cdx", "ndx", "mdx", "ntx"}) QTest::newRow(ext) << QString(ext);
  }
  void EachSampleShowsTheKeysOfKeys() {
    QFETCH(QString, ext);
    const std::string path = Sample(qPrintable(ext));
    TForm1 f;
    f.OpenFile(path);
    QVERIFY(f.IndexFile != nullptr);
    // Nobody named a table: opening the index finds the .dbf of the same base name beside it.
    QCOMPARE(f.edtTable->text(), QString::fromStdString(Sample("dbf")));
    QVERIFY(f.edtFacts->toPlainText().startsWith(QStringLiteral("Format: ") + ext.toUpper()));
    for (int i = 0; i < f.ListBox1->count(); ++i) {
      // Reverse order is switched off before the tag changes, since the previous round left it on
      // and the first row would then be the tag's last key.
      f.chkReverse->setChecked(false);
      f.ListBox1->setCurrentRow(i);
      const QString tag = f.ListBox1->item(i)->text();
      auto cli = CliKeys(path, tag, Sample("dbf"));
      QVERIFY2(!cli.isEmpty(), qPrintable(tag));
      QCOMPARE(Row(f, 0), cli.front());
      while (f.KeyModel->canFetchMore({})) f.KeyModel->fetchMore({});
      // Holds because the samples are small. The model keeps at most kMaxRows rows, so a larger
      // tag would never have all its keys present at once.
      QCOMPARE(f.KeyModel->rowCount(), int(cli.size()));
      QCOMPARE(Row(f, f.KeyModel->rowCount() - 1), cli.back());
      // From the other end.
      f.chkReverse->setChecked(true);
      // Reversed, the list has to begin with what the forward run of the command line ended with.
      QCOMPARE(Row(f, 0), cli.back());
    }
  }

  void ABigTagIsReadAsFarAsItIsShown() {
    const std::string path = Fixture("peer/mdx_t100k.mdx");
    if (!HaveFile(path)) QSKIP("no fixture");
    TForm1 f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.OpenFile(path);
    SelectTag(f, QStringLiteral("NAME"));
    QApplication::processEvents();
    QVERIFY(f.KeyModel->rowCount() > 0);
    // Leaves room for the first batch and one more that the view may ask for to fill itself. A tag
    // read in full would go far beyond it.
    QVERIFY(f.KeyModel->rowCount() <= 2 * TKeyModel::kBatch);
    // A seek far down anchors the list there, with rows before it.
    TCli last = RunCli({"keys", QString::fromStdString(path), "--tag", "NAME", "--reverse"});
    // The first line of the reversed listing holds the highest key. Cutting at column 12 drops the
    // record number, as in CliKeys.
    const QString lastKey = last.out.section(QLatin1Char('\n'), 0, 0).mid(12);
    TCli sought = RunCli({"seek", QString::fromStdString(path), "--tag", "NAME", lastKey});
    QCOMPARE(sought.status, 0);
    f.edtSeek->setText(lastKey);
    f.SeekClick();
    QCOMPARE(SelectedRecord(f), sought.out.trimmed().toInt());
    QVERIFY(f.KeyModel->rowCount() <= 3 * TKeyModel::kBatch);
    QVERIFY(!f.KeyModel->AtStart());
    const int row = f.KeyList->currentIndex().row();
    // Rows must already stand before the key that was found, or there would be nothing above to
    // scroll to.
    QVERIFY(row > 0);
    // Scrolled to the top, the rows above come in and the key keeps its place.
    f.KeyList->verticalScrollBar()->setValue(0);
    QVERIFY(f.KeyModel->rowCount() > row + 1);
    // SelectedRecord gives 0 when the current row is not selected, so this holds only if the
    // current row and the selection moved together as rows were put in above them.
    QCOMPARE(f.KeyModel->EntryAt(f.KeyList->currentIndex().row()).RecNo, SelectedRecord(f));
  }

  void TheHeldRowsAreAlwaysOnePieceOfTheTag() {
    const std::string path = Fixture("peer/mdx_t100k.mdx");
    if (!HaveFile(path)) QSKIP("no fixture");
    TForm1 f;
    f.OpenFile(path);
    SelectTag(f, QStringLiteral("NAME"));
    const auto cli = CliKeys(path, QStringLiteral("NAME"), Fixture("peer/mdx_t100k.dbf"));
    // The tag must be longer than the model can hold by a wide margin, so that rows have to be
    // dropped at either end.
    QVERIFY(cli.size() > 2 * TKeyModel::kMaxRows);
    // True when the held rows equal the listing from position "from" on, with no gap, repeat or
    // change of order: row r must match line from + r.
    auto holds = [&](int from) {
      for (int r = 0; r < f.KeyModel->rowCount(); ++r)
        if (Row(f, r) != cli[from + r]) return false;
      return true;
    };
    // Down past the most it holds: the first rows go.
    int read = f.KeyModel->rowCount();
    // "read" counts the keys fetched since the start of the tag, dropped ones included. Each fetch
    // adds a full batch because the end of the tag is still far away.
    while (read < TKeyModel::kMaxRows + 3 * TKeyModel::kBatch) {
      f.KeyModel->fetchMore({});
      read += TKeyModel::kBatch;
    }
    QCOMPARE(f.KeyModel->rowCount(), int(TKeyModel::kMaxRows));
    QVERIFY(!f.KeyModel->AtStart());
    QVERIFY(holds(read - TKeyModel::kMaxRows));
    // Back up to the start: they come again, and the last rows go.
    while (!f.KeyModel->AtStart()) QVERIFY(f.KeyModel->FetchBefore() > 0);
    QVERIFY(f.KeyModel->rowCount() <= TKeyModel::kMaxRows);
    QVERIFY(holds(0));
    // The rows dropped at the end can be fetched again, so the model must no longer report that it
    // has reached the end of the tag.
    QVERIFY(f.KeyModel->canFetchMore({}));
  }

  void AFileNamedOnTheCommandLineOpens() {
    const QString saved = QDir::currentPath();
    // The argument below is a relative path, so the current directory has to be the source tree
    // while it is resolved.
    QDir::setCurrent(QStringLiteral(KEYSCOPE_SOURCE_DIR));
    TForm1 f;
    f.OpenArguments({QStringLiteral("keyscope-gui")});
    QCOMPARE(f.IndexFile, nullptr);
    f.OpenArguments({QStringLiteral("keyscope-gui"), QStringLiteral("samples/sample.mdx")});
    // Put back before the comparisons below, since a failing QCOMPARE returns from the test at
    // once and later tests would run in the wrong directory.
    QDir::setCurrent(saved);
    QCOMPARE(f.edtName->text(), QString::fromStdString(Sample("mdx")));
    QCOMPARE(f.ListBox1->count(), 3);
    QCOMPARE(f.OpenDialog1.FilterIndex, 3);
    QVERIFY(f.KeyModel->rowCount() > 0);
  }

  // The rows hold only a tag and a value. What should be found is asked of the command line, so
  // the form and the command are held to the same answer.
  void SeekSelectsTheRecordThatSeekFinds_data() {
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("value");
    QTest::newRow("text") << "NAME"
                          << "Novak";
    QTest::newRow("prefix") << "NAME"
                            << "Mil";
    QTest::newRow("absent") << "NAME"
                            << "Nobody";
    QTest::newRow("date") << "BORN"
                          << "1965-01-01";
    QTest::newRow("date digits") << "BORN"
                                 << "19650101";
    QTest::newRow("number") << "AMOUNT"
                            << "1250";
    QTest::newRow("not a date") << "BORN"
                                << "1990-13-45";
    QTest::newRow("not a number") << "AMOUNT"
                                  << "abc";
  }
  void SeekSelectsTheRecordThatSeekFinds() {
    QFETCH(QString, tag);
    QFETCH(QString, value);
    const std::string path = Sample("cdx");
    TForm1 f;
    f.OpenFile(path);
    SelectTag(f, tag);
    f.edtSeek->setText(value);
    f.SeekClick();
    TCli cli = RunCli({"seek", QString::fromStdString(path), "--tag", tag, "--table",
                       QString::fromStdString(Sample("dbf")), value});
    // The exit status of seek chooses the case: 0 means a key was found and its record printed, 1
    // means no key matches, and 2 means the value does not suit the tag.
    if (cli.status == 0) {
      QCOMPARE(SelectedRecord(f), cli.out.trimmed().toInt());
      QCOMPARE(f.lblSeek->text(), QStringLiteral("record ") + cli.out.trimmed());
    } else if (cli.status == 1) {
      QCOMPARE(SelectedRecord(f), 0);
      QVERIFY(f.lblSeek->text().startsWith(QStringLiteral("no key found")));
    } else {
      // A value of the wrong type: seek's own words, and no box.
      QCOMPARE(cli.status, 2);
      QCOMPARE(QStringLiteral("keyscope: seek: ") + f.lblSeek->text(), cli.err.trimmed());
      QVERIFY(f.LastErrorShown.empty());
    }
  }

  void TheSelectedKeysRecordIsShown() {
    TForm1 f;
    f.OpenFile(Sample("cdx"));
    SelectTag(f, QStringLiteral("NAME"));
    f.KeyList->setCurrentIndex(f.KeyModel->index(0, 0));
    QVERIFY(f.RecordFields->rowCount() > 0);
    QString name;
    for (int r = 0; r < f.RecordFields->rowCount(); ++r)
      if (f.RecordFields->item(r, 0)->text() == QStringLiteral("NAME"))
        name = f.RecordFields->item(r, 1)->text();
    // Works because the NAME tag is keyed on the field NAME itself, so the key text and the
    // field's value must agree. If no such field were listed, the name would stay empty and the
    // comparison fail.
    QCOMPARE(name, Row(f, 0).second);
  }

  void CheckListsTheFindingsOfADamagedCopy() {
    // An NDX copy with two neighbouring keys of its first leaf swapped: the
    // header holds the root block at 0, the key length at 12 and the entry
    // size at 18; a block its count at 0, then entries of child, record, key.
    std::string bytes = ReadFile(Sample("ndx"));
    // Reads four bytes, lowest first, by starting at the highest. The bytes 01 02 00 00 give 2,
    // then 2 * 256 + 1 = 513. The cast to uint8_t keeps bytes above 127 from turning negative.
    auto le32 = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
      return v;
    };
    const size_t keyLength = uint8_t(bytes[12]) | uint8_t(bytes[13]) << 8;
    const size_t entrySize = uint8_t(bytes[18]) | uint8_t(bytes[19]) << 8;
    // Starts at the root and follows the first child of each block until that child is 0, which
    // marks a leaf. Blocks are 512 bytes long.
    uint32_t block = le32(0);
    while (le32(block * 512 + 4) != 0) block = le32(block * 512 + 4);
    // Skips the 4-byte count and the 8 bytes of child and record, which leads to the key. In block
    // 1 that is 512 + 12 = 524. The second key lies one entry further on.
    const size_t a = block * 512 + 4 + 8, b = a + entrySize;
    std::string first = bytes.substr(a, keyLength);
    // Both pieces have the same length, so no offset in the file shifts. The record numbers stay
    // where they are, which leaves each of the two records with the other's key.
    bytes.replace(a, keyLength, bytes.substr(b, keyLength));
    bytes.replace(b, keyLength, first);
    // The same base name for both, so that opening the index picks up the table copied beside it.
    const std::string copy = Scratch("sample.ndx"), table = Scratch("sample.dbf");
    WriteFile(copy, bytes);
    WriteFile(table, ReadFile(Sample("dbf")));

    TForm1 f;
    f.OpenFile(copy);
    QCOMPARE(f.edtTable->text(), QString::fromStdString(table));
    f.CheckClick();
    // The check goes on after CheckClick returns. This macro keeps events running while it waits,
    // and the form needs them to take in the result.
    QTRY_VERIFY_WITH_TIMEOUT(!f.Checking(), 20000);
    QVERIFY(f.btnCheck->isEnabled() && !f.btnCancel->isEnabled() && f.Button1->isEnabled());
    // The lines of `keyscope check`: findings, notes, the summary.
    TCli cli =
        RunCli({"check", QString::fromStdString(copy), "--table", QString::fromStdString(table)});
    QCOMPARE(cli.status, 1);
    const QStringList expected = cli.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList shown;
    for (int i = 0; i < f.CheckList->count(); ++i) shown << f.CheckList->item(i)->text();
    QCOMPARE(shown, expected);
    // The plain listing mixes findings with notes and a summary, so the number of findings is
    // taken from the JSON form.
    TCli json = RunCli({"check", QString::fromStdString(copy), "--table",
                        QString::fromStdString(table), "--json"});
    const int findings = int(
        QJsonDocument::fromJson(json.out.toUtf8())[QStringLiteral("findings")].toArray().size());
    QVERIFY(findings > 0);
    QCOMPARE(f.lblCheck->text(),
             QStringLiteral("%1 finding%2").arg(findings).arg(findings == 1 ? "" : "s"));
    // A finding that names a record selects that record's key.
    int withRecord = -1;
    // Takes the first number after "record" or "records", so "records 4 and 9" gives 4. The word
    // boundary keeps longer words that end in "record" from matching.
    static const QRegularExpression record(QStringLiteral("\\brecords? ([0-9]+)"));
    // Findings come first in the list, so stopping at their number keeps a note or the summary
    // from being picked.
    for (int i = 0; i < findings && withRecord < 0; ++i)
      if (record.match(shown[i]).hasMatch()) withRecord = i;
    QVERIFY(withRecord >= 0);
    f.CheckList->setCurrentRow(withRecord);
    QCOMPARE(SelectedRecord(f), record.match(shown[withRecord]).captured(1).toInt());
    std::filesystem::remove(copy);
    std::filesystem::remove(table);
  }

  void CancelEndsTheCheckAndTheWindowGoesOn() {
    const std::string path = Sample("cdx");
    TForm1 f;
    f.OpenFile(path);
    f.CheckClick();
    // The sample is small, so the check may already be over. This test accepts both outcomes up to
    // the final state of the buttons.
    QVERIFY(f.Checking() || !f.lblCheck->text().isEmpty());
    QVERIFY(!f.Checking() || (!f.btnSeek->isEnabled() && f.btnCancel->isEnabled()));
    f.CancelClick();
    QTRY_VERIFY_WITH_TIMEOUT(!f.Checking(), 20000);
    // Cancelled, or done before the cancel came: either way said so.
    QVERIFY(f.lblCheck->text().startsWith(QStringLiteral("cancelled: ")) ||
            f.lblCheck->text() == QStringLiteral("no findings"));
    QVERIFY(f.btnSeek->isEnabled() && f.btnCheck->isEnabled() && !f.btnCancel->isEnabled());
    SelectTag(f, QStringLiteral("NAME"));
    f.edtSeek->setText(QStringLiteral("Novak"));
    f.SeekClick();
    // Shows that seeking works again after the cancel. Record 8 of the sample is the one with the
    // name Novak.
    QCOMPARE(SelectedRecord(f), 8);
    // A check that ran to its end counts each tag's keys in the facts.
    f.CheckClick();
    QTRY_VERIFY_WITH_TIMEOUT(!f.Checking(), 20000);
    QVERIFY(f.edtFacts->toPlainText().contains(
        QStringLiteral("NAME: C, unique no, descending no, MACHINE, 12 keys")));
    // Closing the window while a check runs waits for it.
    f.CheckClick();
    f.close();
    // No events are run between the close and this check, so close itself has to wait for the work
    // to end.
    QVERIFY(!f.Checking());
  }

  void CancelStopsALargeCheckWithinItsFirstTag() {
    const std::string path = Fixture("peer/mdx_t100k.mdx");
    if (!HaveFile(path)) QSKIP("no fixture");
    TForm1 f;
    f.OpenFile(path);
    f.CheckClick();
    // Follows the start directly, with no events in between, so a tag of this size cannot be
    // finished by then and the text has to be the cancelled one.
    f.CancelClick();
    QTRY_VERIFY_WITH_TIMEOUT(!f.Checking(), 20000);
    QVERIFY2(f.lblCheck->text().startsWith(QStringLiteral("cancelled: ")),
             qPrintable(f.lblCheck->text()));
    QCOMPARE(f.CheckList->count(), 0);  // nothing of a tag checked halfway
    QVERIFY(f.edtFacts->toPlainText().contains(QStringLiteral("Check counts the keys")));
  }

  void AnEngineErrorShowsItsLineAndTheWindowGoesOn() {
    const std::string bad = Scratch("damaged.cdx");
    // The name ends in .cdx, so the CDX format is chosen, but 1024 bytes of 0xFF are no valid
    // header.
    WriteFile(bad, std::string(1024, '\xFF'));
    TForm1 f;
    // Opens a good file first, so that the empty form after the failure shows the old file being
    // let go and not merely a form that never held one.
    f.OpenFile(Sample("ntx"));
    QVERIFY(f.IndexFile != nullptr);
    {
      TBoxCloser closer;
      f.OpenFile(bad);
      QCOMPARE(closer.texts.size(), 1);
      QVERIFY(closer.texts.front().startsWith(QStringLiteral("Ordix Error ")));
      QCOMPARE(closer.texts.front(), QString::fromStdString(f.LastErrorShown));
    }
    // The command on the same file must print the very line that the box showed and end with
    // status 2.
    TCli cli = RunCli({"tags", QString::fromStdString(bad)});
    QCOMPARE(cli.status, 2);
    QCOMPARE(QString::fromStdString(f.LastErrorShown), cli.err.trimmed());
    QCOMPARE(f.IndexFile, nullptr);
    QCOMPARE(f.ListBox1->count(), 0);
    QCOMPARE(f.KeyModel->rowCount(), 0);
    // The window goes on.
    f.OpenFile(Sample("cdx"));
    QVERIFY(f.IndexFile != nullptr);
    QVERIFY(f.KeyModel->rowCount() > 0);
    std::filesystem::remove(bad);
  }

  void APageThatCannotBeReadWhileBrowsingShowsItsLine() {
    // An NDX copy whose root's first entry points far outside the file.
    const std::string source = Fixture("peer/ndx_t2k_name.ndx");
    if (!HaveFile(source)) QSKIP("no fixture");
    std::string bytes = ReadFile(source);
    auto le32 = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
      return v;
    };
    // The root's block number times 512, plus 4 to pass the count, is the child pointer of its
    // first entry. The cast makes the product 64 bits wide on 64-bit platforms.
    const size_t firstChild = size_t{le32(0)} * 512 + 4;
    // In a leaf the child is 0 and is not followed, so overwriting it would not send the reader
    // outside the file.
    QVERIFY2(le32(firstChild) != 0, "the root is a leaf");
    // Writes FF FF FF 00, which reads as block 16777215. Times 512 that is an offset just under 8
    // GiB, far past the end of the file.
    for (int i = 0; i < 4; ++i) bytes[firstChild + size_t(i)] = char(i < 3 ? 0xFF : 0);
    const std::string bad = Scratch("outside.ndx");
    WriteFile(bad, bytes);
    TForm1 f;
    {
      TBoxCloser closer;
      f.OpenFile(bad);
      QVERIFY(f.IndexFile != nullptr);  // the file opens; its first page does not
      QCOMPARE(closer.texts.size(), 1);
      QVERIFY(closer.texts.front().startsWith(QStringLiteral("Ordix Error 1020, SubCode 6")));
    }
    QCOMPARE(f.KeyModel->rowCount(), 0);
    // After the failure the model must not offer more rows, or the view could ask for the same
    // page again and raise another box.
    QVERIFY(!f.KeyModel->canFetchMore({}));
    // The check lists it as damage; the window goes on.
    f.CheckClick();
    QTRY_VERIFY_WITH_TIMEOUT(!f.Checking(), 20000);
    QVERIFY(f.lblCheck->text().endsWith(QStringLiteral("finding")) ||
            f.lblCheck->text().endsWith(QStringLiteral("findings")));
    f.OpenFile(Sample("ndx"));
    QCOMPARE(f.KeyModel->rowCount(), 12);
    std::filesystem::remove(bad);
  }

  void ADroppedFileOpensAndRecentFilesReopen() {
    // Starts with no recent files, because earlier tests have opened files too and the first two
    // entries are checked by position.
    QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("keyscope"),
              QStringLiteral("keyscope-gui"))
        .clear();
    TForm1 f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.OpenFile(Sample("cdx"));
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(Sample("ntx")))});
    // The events are sent straight to the form, without a real drag. They refer to the mime data
    // and do not own it, so it has to outlive both.
    QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(&f, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(300, 300), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(&f, &drop);
    QCOMPARE(f.edtName->text(), QString::fromStdString(Sample("ntx")));
    QCOMPARE(f.OpenDialog1.FilterIndex, 4);
    QVERIFY(f.KeyModel->rowCount() > 0);
    const QStringList recent = f.RecentFiles();
    QVERIFY(recent.size() >= 2);
    QCOMPARE(recent[0], QFileInfo(QString::fromStdString(Sample("ntx"))).absoluteFilePath());
    QCOMPARE(recent[1], QFileInfo(QString::fromStdString(Sample("cdx"))).absoluteFilePath());
    // The menu offers them, latest first; the second opens the CDX again.
    QMenu* menu = f.btnRecent->menu();
    // The menu is filled when it is about to show. It is never popped up here, so the signal is
    // sent by hand before its actions are read.
    emit menu->aboutToShow();
    QCOMPARE(menu->actions().size(), recent.size());
    menu->actions()[1]->trigger();
    QCOMPARE(f.OpenDialog1.FilterIndex, 1);
    QCOMPARE(f.ListBox1->count(), 5);
    // A table dropped on the open index becomes its table.
    const std::string table = Scratch("dropped.dbf");
    // Copied under another base name, so the table can only come from the drop and not from the
    // search beside the index.
    WriteFile(table, ReadFile(Sample("dbf")));
    QMimeData tableMime;
    tableMime.setUrls({QUrl::fromLocalFile(QString::fromStdString(table))});
    QDragEnterEvent tableEnter(QPoint(300, 300), Qt::CopyAction, &tableMime, Qt::LeftButton, {});
    QApplication::sendEvent(&f, &tableEnter);
    QDropEvent tableDrop(QPointF(300, 300), Qt::CopyAction, &tableMime, Qt::LeftButton, {});
    QApplication::sendEvent(&f, &tableDrop);
    QCOMPARE(f.edtTable->text(), QString::fromStdString(table));
    QCOMPARE(f.edtName->text(), QString::fromStdString(Sample("cdx")));
    QCOMPARE(f.ListBox1->count(), 5);
    // A recent file that has gone is not offered.
    std::filesystem::remove(table);
    const std::string gone = Scratch("gone.ntx");
    WriteFile(gone, ReadFile(Sample("ntx")));
    f.OpenFile(gone);
    std::filesystem::remove(gone);
    // The file was opened, so it counts as recent, and was deleted afterwards. The menu has to
    // notice this when it is filled again.
    emit menu->aboutToShow();
    for (QAction* action : menu->actions())
      QVERIFY(action->text() != QFileInfo(QString::fromStdString(gone)).absoluteFilePath());
  }

  void ScreenshotOfACdxFile() {
    // The bundled sample with its table, so the picture exists without the
    // shared fixtures: the NAME tag's keys, a seek, the record, a check.
    const std::string sample = std::string(KEYSCOPE_SOURCE_DIR) + "/samples/sample.cdx";
    TForm1 f;
    TDialogScript script;
    script.answers = {sample};
    script.Attach(f);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.Button1Click();
    // Every tag name fits the list beside its scroll bar.
    for (int i = 0; i < f.ListBox1->count(); ++i) {
      QString name = f.ListBox1->item(i)->text();
      // Allows 6 pixels beyond the text's width for the item's margins. The viewport's width
      // already leaves out the scroll bar.
      QVERIFY2(
          f.ListBox1->fontMetrics().horizontalAdvance(name) + 6 <= f.ListBox1->viewport()->width(),
          qPrintable(name));
    }
    SelectTag(f, QStringLiteral("NAME"));
    f.edtSeek->setText(QStringLiteral("Novak"));
    f.SeekClick();
    f.CheckClick();
    QTRY_VERIFY_WITH_TIMEOUT(!f.Checking(), 20000);
    f.CheckList->clearSelection();
    QApplication::processEvents();
    // The variable names another directory for the pictures; without it they go to the build tree.
    QString dir = qEnvironmentVariable("KEYSCOPE_SCREENS");
    if (dir.isEmpty()) dir = QStringLiteral(KEYSCOPE_BINARY_DIR "/artifacts");
    QDir().mkpath(dir);
    QVERIFY(f.grab().save(dir + QStringLiteral("/gui-cdx.png")));

    // A copy whose table says it holds one record less: keys point past it.
    const std::string copy = Scratch("shot.cdx"), table = Scratch("shot.dbf");
    WriteFile(copy, ReadFile(sample));
    std::string dbf = ReadFile(Sample("dbf"));
    // Taking one from the lowest byte is enough while it is not 0: a count of 12 becomes 11, and
    // the key of record 12 then points past the end.
    dbf[4] = char(uint8_t(dbf[4]) - 1);  // the record count, little-endian, below 256
    WriteFile(table, dbf);
    f.OpenFile(copy);
    SelectTag(f, QStringLiteral("NAME"));
    f.CheckClick();
    QTRY_VERIFY_WITH_TIMEOUT(!f.Checking(), 20000);
    // The summary takes one line by itself, so more than one means that the check has something to
    // report.
    QVERIFY(f.CheckList->count() > 1);
    f.CheckList->setCurrentRow(0);  // selects the key of the record it names
    QVERIFY(SelectedRecord(f) > 0);
    QApplication::processEvents();
    QVERIFY(f.grab().save(dir + QStringLiteral("/gui-cdx-findings.png")));
    std::filesystem::remove(copy);
    std::filesystem::remove(table);
  }

 private:
  // Made in initTestCase and released in cleanupTestCase, so it is held by a pointer and not built
  // together with the test object.
  std::unique_ptr<keyscope::testing::ErrorCapture> errors_;
};

// Supplies main with a QApplication. The test class is declared in a .cpp, so its moc output has
// to be included after it.
QTEST_MAIN(Form1Test)
#include "form1_test.moc"
