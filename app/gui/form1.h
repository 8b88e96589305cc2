// The main window: pick an index file, list its tags, show one tag's key
// expression, FOR expression and key length. Every file is opened read-only.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/open_dialog.h"
#include "engine/api/inspect.h"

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

  TIndexFile* IndexFile = nullptr;  // the file shown, or null
  TIndexTag* CurrentTag = nullptr;  // the tag whose details are shown, or null

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::unique_ptr<TIndexFile> indexFile_;  // owns IndexFile
  bool filling_ = false;                   // the list is being filled by Button1Click
  bool centred_ = false;
};

}  // namespace keyscope
