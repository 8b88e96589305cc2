// The main window: pick an index file, list its tags, show one tag's key
// expression, FOR expression and key length; beside them the tag's keys
// (with the record of the selected key when the table is there), a seek, the
// file's facts and a check of the whole file on a worker thread. Every file
// is opened read-only.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QToolButton>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/key_model.h"
#include "app/gui/open_dialog.h"
#include "engine/api/inspect.h"
#include "engine/base/platform.h"
#include "keyscope/keyscope.h"
#include "keyscope/records.h"

namespace keyscope {

// The file-open dialog: a filter of description|mask pairs, the 1-based
// index of the pair preselected, and the chosen file's full name.
class TOpenDialog {
 public:
  std::string Filter = kOpenDialogFilter;
  int FilterIndex = 1;
  std::string FileName;

  // Runs the dialog; false when cancelled. A set ExecuteHook runs instead of
  // the window system's dialog (tests script it).
  bool Execute(QWidget* parent);
  std::function<bool(TOpenDialog&)> ExecuteHook;
};

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  void Button1Click();  // Select
  void ListBox1Click();
  void Button2Click();  // Quit

  // What Select does once the dialog gave path; also for a file named on
  // the command line, dropped on the window or picked from the recent files.
  void OpenFile(const std::string& path);
  // The program's arguments (QApplication::arguments()): an index file named
  // after the program's own name is opened, from the current directory.
  void OpenArguments(const QStringList& args);
  // Opens the file again with the table at path ("" for none).
  void OpenTable(const std::string& path);
  void TableClick();      // Table...: pick the table
  void SeekClick();       // Seek: the first key of the value in edtSeek
  void ReverseClick();    // the key list from the other end
  void CheckClick();      // Check: the whole file, on a worker thread
  void CancelClick();     // stops a running check soon after
  void CheckListClick();  // a finding naming a record selects its key
  bool Checking() const { return checkThread_ != nullptr; }
  // The recent files, latest first.
  QStringList RecentFiles() const;

  QPushButton* Button1;
  QLineEdit* edtName;
  QLabel* Label5;
  QListWidget* ListBox1;
  QLabel* Label1;
  QLineEdit* edtKey;
  QLabel* Label2;
  QLineEdit* edtFor;
  QLabel* Label3;
  QLineEdit* edtLength;
  QPushButton* Button2;
  QLabel* Label4;
  TOpenDialog OpenDialog1;

  QToolButton* btnRecent;
  QPlainTextEdit* edtFacts;  // the file's facts
  QLabel* Label6;
  QLineEdit* edtTable;  // the table's path, empty for none
  QPushButton* btnTable;
  QLabel* Label7;
  QLineEdit* edtSeek;
  QPushButton* btnSeek;
  QCheckBox* chkReverse;
  QLabel* lblSeek;  // what the last seek found
  QTableView* KeyList;
  TKeyModel* KeyModel;
  QTableWidget* RecordFields;  // the selected key's record, with a table
  QPushButton* btnCheck;
  QProgressBar* CheckProgress;
  QPushButton* btnCancel;
  QLabel* lblCheck;        // the check's summary
  QListWidget* CheckList;  // findings, then notes
  TOpenDialog TableDialog;

  // The line of the last engine error shown in the message box.
  std::string LastErrorShown;

  TIndexFile* IndexFile = nullptr;  // the file shown, or null
  TIndexTag* CurrentTag = nullptr;  // the tag whose details are shown, or null

 protected:
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Opens path with the table (none for ""); null after an error, shown
  // unless the file is missing.
  std::unique_ptr<api::Index> OpenWithTable(const std::string& path, const std::string& table);
  void ShowEngineError(const api::Error& error);
  void ShowKeys();
  void OpenRecords();  // the table's records, for the record pane
  void ShowRecord();
  void ShowFacts();
  void ClearKeys();
  void SelectRow(int row);
  void ExtendUpward(int value);
  void AddRecent(const std::string& path);
  void FillRecentMenu();
  void SetChecking(bool on);
  void CheckDone(api::Result<api::CheckReport> result);
  api::Tag* ApiTag() const;

  std::unique_ptr<api::Index> index_;    // owns IndexFile
  std::string path_;                     // the file shown
  std::string table_;                    // its table, "" for none
  std::unique_ptr<api::Table> records_;  // the table's records, null for none
  TIndexFormat format_ = TIndexFormat::None;
  std::vector<int64_t> tagKeys_;  // keys of each tag, from the last check
  std::unique_ptr<TThread> checkThread_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  bool filling_ = false;  // the list is being filled by Button1Click
  bool centred_ = false;
};

}  // namespace keyscope
