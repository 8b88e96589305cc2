/*
 * The main window: it opens an index file, with its table if there is one, lists the tags, shows
 * the keys of the chosen tag and the record behind the chosen key, and can seek and check. index_
 * owns the open file; IndexFile, CurrentTag and the tag in KeyModel point into it, so OpenFile and
 * OpenTable clear these before they replace it. A choice of tag runs through ListBox1Click and
 * ShowKeys to the model, and a choice of key to ShowRecord. CheckClick runs the check on a worker
 * thread and CheckDone takes the result back on the window's thread; in between, Checking() keeps
 * the other handlers off the engine.
 */
#include "app/gui/form1.h"

#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStringList>
#include <QUrl>
#include <algorithm>

#include "app/gui/gui_hooks.h"
#include "engine/api/formats.h"
#include "engine/api/seek_values.h"
#include "engine/api/table_indexes.h"
#include "engine/base/table_file.h"
#include "engine/core/key_text.h"
#include "keyscope/records.h"

namespace keyscope {

namespace {

// The designed controls keep their places in the top left corner (the
// designed form is 567 x 239 with its frame), with the tag list 40 pixels
// wider than designed so that ten-letter tag names fit beside its scroll
// bar; the controls right of it move along. The keys, the record, the facts
// and the check take the rest of a larger window.
constexpr int kWiden = 40;
constexpr int kItemHeight = 16;
// The controls are placed by fixed coordinates that assume this size. The lowest, CheckList, ends
// at 990 across and 690 down, which leaves a margin of 10; a control moved or enlarged has to stay
// inside.
constexpr int kClientWidth = 1000;
constexpr int kClientHeight = 700;
// The longest the stored list of recent files may get; AddRecent drops the oldest beyond it.
constexpr int kRecentCount = 8;

// A description and a mask with a bar between them, the form TOpenDialog::Execute takes apart.
const char* const kTableFilter = "dBase Table (*.DBF)|*.DBF";

// Where the recent files are kept (an INI file in the user's settings).
std::unique_ptr<QSettings> RecentSettings() {
  // Each caller gets an object of its own and drops it within the statement, so no settings object
  // is kept between calls.
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QStringLiteral("keyscope"), QStringLiteral("keyscope-gui"));
}

// "tag NAME: ..." names the tag NAME; "" for none.
QString FindingTag(const QString& text) {
  // "tag NAME: more text" gives "NAME". The match is tied to the start of the text and the name
  // ends at the first colon, so a tag mentioned further on is not picked up.
  static const QRegularExpression tag(QStringLiteral("^tag ([^:]+): "));
  QRegularExpressionMatch m = tag.match(text);
  return m.hasMatch() ? m.captured(1) : QString();
}

// The first record a finding names ("record 12", "records 3 and 5"); 0 for none.
int32_t FindingRecord(const QString& text) {
  // "records 3 and 5" gives 3. A number too large for an int makes toInt return 0, which callers
  // read as no record.
  static const QRegularExpression record(QStringLiteral("\\brecords? ([0-9]+)"));
  QRegularExpressionMatch m = record.match(text);
  return m.hasMatch() ? m.captured(1).toInt() : 0;
}

QFont FormFont(int pixelHeight) {
  // Liberation Sans has the metrics of Arial, which the design uses.
  QFont font(QStringLiteral("Liberation Sans"));
  font.setStyleHint(QFont::SansSerif);
  // Sized in pixels, not points, so that the text keeps its proportion to the fixed pixel
  // positions of the controls.
  font.setPixelSize(pixelHeight);
  return font;
}

// Hands the control back with its own type, so that it can be made, placed and stored in one
// expression.
template <class W>
W* Place(W* w, int left, int top, int width, int height) {
  w->setGeometry(left, top, width, height);
  return w;
}

// A label sizes itself to its caption, from its designed top-left corner.
QLabel* MakeLabel(QWidget* parent, const char* caption, int left, int top) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->move(left, top);
  label->adjustSize();
  return label;
}

}  // namespace

bool TOpenDialog::Execute(QWidget* parent) {
  // A hook, when set, answers in place of the dialog and no window opens.
  if (ExecuteHook) return ExecuteHook(*this);
  // The filter's description|mask pairs; Qt reads the masks from the
  // descriptions' parentheses and matches them regardless of letter case.
  QStringList parts = QString::fromStdString(Filter).split(QLatin1Char('|'));
  QStringList filters;
  // Only the descriptions are taken, one from each pair: "dBase Table (*.DBF)|*.DBF" splits in two
  // and the first part is kept. A last part without a partner is ignored.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) filters << parts[i];
  QFileDialog dialog(parent);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(filters);
  // FilterIndex counts from 1. Out of range, it leaves the dialog on its own first filter.
  if (FilterIndex >= 1 && FilterIndex <= filters.size())
    dialog.selectNameFilter(filters[FilterIndex - 1]);
  // On cancel FileName keeps its former value, so callers have to go by the return value.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  FileName = dialog.selectedFiles().front().toStdString();
  return true;
}

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Index File Checker"));
  setFont(FormFont(13));
  // There is no layout to move the controls, so the window must not be resized.
  setFixedSize(kClientWidth, kClientHeight);
  setAcceptDrops(true);

  Button1 = Place(new QPushButton(QStringLiteral("Select"), this), 9, 8, 89, 33);
  edtName = Place(new QLineEdit(this), 107, 13, 446 + kWiden, 24);
  Label5 = MakeLabel(this, "Tag:", 13, 50);
  ListBox1 = Place(new QListWidget(this), 11, 69, 86 + kWiden, 136);
  Label1 = MakeLabel(this, "Key Expression:", 114 + kWiden, 72);
  edtKey = Place(new QLineEdit(this), 211 + kWiden, 69, 342, 24);
  Label2 = MakeLabel(this, "For Expression:", 114 + kWiden, 102);
  edtFor = Place(new QLineEdit(this), 211 + kWiden, 99, 342, 24);
  Label3 = MakeLabel(this, "Key Length:", 114 + kWiden, 131);
  edtLength = Place(new QLineEdit(this), 211 + kWiden, 128, 28, 24);
  Button2 = Place(new QPushButton(QStringLiteral("Quit"), this), 462 + kWiden, 135, 89, 33);
  Label4 = new QLabel(QStringLiteral("KEYSCOPE \u2014 an xBase index inspector"), this);
  Label4->setFont(FormFont(19));
  Place(Label4, 112 + kWiden, 177, 433, 22);

  btnRecent = Place(new QToolButton(this), 610, 8, 89, 33);
  btnRecent->setText(QStringLiteral("Recent"));
  btnRecent->setPopupMode(QToolButton::InstantPopup);
  btnRecent->setMenu(new QMenu(btnRecent));
  edtFacts = Place(new QPlainTextEdit(this), 610, 48, 380, 157);
  Label6 = MakeLabel(this, "Table:", 13, 222);
  edtTable = Place(new QLineEdit(this), 60, 218, 430, 24);
  btnTable = Place(new QPushButton(QStringLiteral("Table..."), this), 500, 214, 89, 32);
  Label7 = MakeLabel(this, "Seek:", 610, 222);
  edtSeek = Place(new QLineEdit(this), 655, 218, 180, 24);
  btnSeek = Place(new QPushButton(QStringLiteral("Seek"), this), 841, 214, 70, 32);
  chkReverse = new QCheckBox(QStringLiteral("Reverse"), this);
  chkReverse->move(917, 220);
  chkReverse->adjustSize();
  lblSeek = Place(new QLabel(this), 610, 248, 380, 20);
  KeyList = Place(new QTableView(this), 11, 272, 480, 250);
  KeyModel = new TKeyModel(this);
  RecordFields = Place(new QTableWidget(0, 2, this), 500, 272, 490, 250);
  btnCheck = Place(new QPushButton(QStringLiteral("Check"), this), 9, 530, 89, 33);
  CheckProgress = Place(new QProgressBar(this), 107, 535, 300, 24);
  btnCancel = Place(new QPushButton(QStringLiteral("Cancel"), this), 415, 530, 89, 33);
  lblCheck = Place(new QLabel(this), 512, 536, 478, 22);
  CheckList = Place(new QListWidget(this), 11, 570, 979, 120);
  TableDialog.Filter = kTableFilter;

  // The object names equal the member names, so that a control can be found by name, as with
  // findChild.
  const std::pair<QWidget*, const char*> names[] = {
      {Button1, "Button1"},       {edtName, "edtName"},
      {Label5, "Label5"},         {ListBox1, "ListBox1"},
      {Label1, "Label1"},         {edtKey, "edtKey"},
      {Label2, "Label2"},         {edtFor, "edtFor"},
      {Label3, "Label3"},         {edtLength, "edtLength"},
      {Button2, "Button2"},       {Label4, "Label4"},
      {btnRecent, "btnRecent"},   {edtFacts, "edtFacts"},
      {Label6, "Label6"},         {edtTable, "edtTable"},
      {btnTable, "btnTable"},     {Label7, "Label7"},
      {edtSeek, "edtSeek"},       {btnSeek, "btnSeek"},
      {chkReverse, "chkReverse"}, {lblSeek, "lblSeek"},
      {KeyList, "KeyList"},       {RecordFields, "RecordFields"},
      {btnCheck, "btnCheck"},     {CheckProgress, "CheckProgress"},
      {btnCancel, "btnCancel"},   {lblCheck, "lblCheck"},
      {CheckList, "CheckList"}};
  for (const auto& [w, name] : names) w->setObjectName(QString::fromLatin1(name));

  edtKey->setReadOnly(true);
  edtFor->setReadOnly(true);
  edtLength->setReadOnly(true);
  edtFacts->setReadOnly(true);
  edtTable->setReadOnly(true);
  ListBox1->setUniformItemSizes(true);
  ListBox1->setTextElideMode(Qt::ElideNone);  // a longer name scrolls, never ends in "..."
  // A file dropped anywhere opens, even over an edit.
  for (QWidget* w : std::initializer_list<QWidget*>{edtName, edtKey, edtFor, edtLength, edtTable,
                                                    edtSeek, edtFacts})
    w->setAcceptDrops(false);

  // The model goes in first: setModel gives the view a new selection model, and the connection to
  // selectionModel() further down has to reach that one. The column width also needs the model's
  // columns to exist.
  KeyList->setModel(KeyModel);
  KeyList->setSelectionBehavior(QAbstractItemView::SelectRows);
  KeyList->setSelectionMode(QAbstractItemView::SingleSelection);
  KeyList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  KeyList->verticalHeader()->hide();
  KeyList->verticalHeader()->setDefaultSectionSize(20);
  KeyList->horizontalHeader()->setStretchLastSection(true);
  KeyList->setColumnWidth(0, 80);
  KeyList->setWordWrap(false);
  RecordFields->setHorizontalHeaderLabels({QStringLiteral("Field"), QStringLiteral("Value")});
  RecordFields->setEditTriggers(QAbstractItemView::NoEditTriggers);
  RecordFields->verticalHeader()->hide();
  RecordFields->verticalHeader()->setDefaultSectionSize(20);
  RecordFields->horizontalHeader()->setStretchLastSection(true);
  RecordFields->setColumnWidth(0, 110);
  // A range of 0 to 1 at value 0 shows an empty bar; a range of 0 to 0 would show Qt's busy
  // animation.
  CheckProgress->setRange(0, 1);
  CheckProgress->setValue(0);
  btnCancel->setEnabled(false);

  Button1->setFocusPolicy(Qt::StrongFocus);
  Button2->setFocusPolicy(Qt::StrongFocus);
  // Each call links one pair, so together they form a chain from Button1 to edtSeek. A control
  // added in between needs both of its neighbours' calls changed.
  QWidget::setTabOrder(Button1, ListBox1);
  QWidget::setTabOrder(ListBox1, edtKey);
  QWidget::setTabOrder(edtKey, edtFor);
  QWidget::setTabOrder(edtFor, edtLength);
  QWidget::setTabOrder(edtLength, edtName);
  QWidget::setTabOrder(edtName, Button2);
  QWidget::setTabOrder(Button2, edtSeek);

  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  // A click or a move of the selection with the keyboard.
  connect(ListBox1, &QListWidget::currentRowChanged, this, [this] {
    // While the list is being filled its row changes are not the user's, and the file behind them
    // may be half set up.
    if (!filling_) ListBox1Click();
  });
  // A click on the current row changes no row and so gives no currentRowChanged; this signal
  // covers it. A click on another row arrives twice, which ShowKeys tolerates.
  connect(ListBox1, &QListWidget::itemClicked, this, [this] { ListBox1Click(); });

  connect(btnRecent->menu(), &QMenu::aboutToShow, this, [this] { FillRecentMenu(); });
  connect(btnTable, &QPushButton::clicked, this, [this] { TableClick(); });
  connect(btnSeek, &QPushButton::clicked, this, [this] { SeekClick(); });
  connect(edtSeek, &QLineEdit::returnPressed, this, [this] { SeekClick(); });
  connect(chkReverse, &QCheckBox::toggled, this, [this] { ReverseClick(); });
  connect(btnCheck, &QPushButton::clicked, this, [this] { CheckClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { CancelClick(); });
  connect(CheckList, &QListWidget::currentRowChanged, this, [this] { CheckListClick(); });
  connect(KeyList->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this] { ShowRecord(); });
  connect(KeyList->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this](int value) { ExtendUpward(value); });
  connect(KeyModel, &TKeyModel::RowsDroppedAtTop, this, [this](int count) {
    // The bar counts rows, so taking off the dropped ones keeps the same keys in view: at 500,
    // with 200 rows dropped, it goes to 300.
    QScrollBar* bar = KeyList->verticalScrollBar();
    bar->setValue(std::max(0, bar->value() - count));
  });
  KeyModel->OnError = [this](const api::Error& error) { ShowEngineError(error); };
}

TForm1::~TForm1() {
  // The worker uses index_ and this window, so it has to end before the members go. The flag makes
  // its next progress call return false. Calls it has already queued are dropped by Qt along with
  // the window.
  if (checkThread_ != nullptr) {
    cancel_->store(true);
    checkThread_->Join();
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Later show events leave the window where the user has put it.
  if (centred_) return;
  centred_ = true;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    // On a free area of 1920 by 1040 the centres are (959, 519) and (499, 349), so the window goes
    // to (460, 170).
    move(area.center() - rect().center());
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  // A running check is stopped first; the file stays open till then.
  if (checkThread_ != nullptr) {
    cancel_->store(true);
    checkThread_->Join();
    // The worker's queued result may still arrive after this; CheckDone joins only while
    // checkThread_ is set.
    checkThread_.reset();
    SetChecking(false);
  }
  QWidget::closeEvent(event);
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  const QMimeData* mime = event->mimeData();
  // Only the first of several dragged items counts, and it has to be a local file. Nothing is
  // accepted while a check runs.
  if (!Checking() && mime->hasUrls() && !mime->urls().isEmpty() &&
      mime->urls().front().isLocalFile())
    event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QMimeData* mime = event->mimeData();
  if (Checking() || !mime->hasUrls() || mime->urls().isEmpty()) return;
  event->acceptProposedAction();
  const QString path = mime->urls().front().toLocalFile();
  // A table dropped on an open index becomes its table.
  if (index_ != nullptr && path.endsWith(QStringLiteral(".dbf"), Qt::CaseInsensitive))
    return OpenTable(path.toStdString());
  OpenFile(path.toStdString());
}

void TForm1::Button1Click() {
  // Checking() is asked first, so that the dialog does not even open during a check.
  if (Checking() || !OpenDialog1.Execute(this)) return;
  OpenFile(OpenDialog1.FileName);
}

void TForm1::ShowEngineError(const api::Error& error) {
  // Kept before the box is shown, so that it is already set while the box is open.
  LastErrorShown = error.Line;
  ShowErrorBox(error.Line);
}

std::unique_ptr<api::Index> TForm1::OpenWithTable(const std::string& path,
                                                  const std::string& table) {
  // The index is opened alone first, which tells a bad index from trouble with its table. Returns
  // null when even that fails.
  api::Result<std::unique_ptr<api::Index>> plain = api::Index::Open(path);
  if (!plain) {
    // A file that is not there is no error to show (the dialog's file
    // vanished); anything else the engine reported is.
    if (Env().Examine(path).Kind != FileKind::Missing) ShowEngineError(plain.GetError());
    return nullptr;
  }
  if (table.empty()) return std::move(plain).Value();
  api::Result<std::unique_ptr<api::Index>> with = api::Index::Open(path, {.Table = table});
  // A table that does not fit costs only the table: the error is shown and the index opened
  // without it is used. table_ stays empty in that case.
  if (!with) {
    ShowEngineError(with.GetError());
    return std::move(plain).Value();
  }
  // Set before OpenRecords, which reads the table's name from it.
  table_ = table;
  OpenRecords();
  return std::move(with).Value();
}

// Closes the old file entirely before it opens the new one, so after a failure the window has no
// file. fileName must not refer to path_ or table_, since both are cleared before it is used
// again.
void TForm1::OpenFile(const std::string& fileName) {
  if (Checking()) return;
  TIndexFormat format = ChooseFormat(fileName);

  // Emptying the list moves its current row; the flag keeps that from reaching ListBox1Click while
  // the old file is still open.
  filling_ = true;
  ListBox1->clear();
  filling_ = false;
  // The previous file is closed here; its tags go with it.
  ClearKeys();
  // Plain pointers into the file that index_ owns, so they are cleared before it is released.
  CurrentTag = nullptr;
  IndexFile = nullptr;
  index_.reset();
  path_.clear();
  format_ = TIndexFormat::None;
  tagKeys_.clear();
  CheckList->clear();
  lblCheck->clear();
  CheckProgress->setValue(0);
  edtFacts->clear();
  edtTable->clear();
  table_.clear();
  records_.reset();

  if (IsIndexFormat(format)) {
    // The table of the same name beside it, as the command line finds it.
    index_ = OpenWithTable(fileName, TableBeside(fileName));
    IndexFile = index_ ? index_->Engine() : nullptr;
    // The next Select dialog starts on the filter of this format.
    OpenDialog1.FilterIndex = FilterIndexOf(format);
  }
  // An unknown format and a failed open both end here, with the window cleared and nothing added
  // to the recent files.
  if (IndexFile == nullptr) return;
  path_ = fileName;
  format_ = format;

  filling_ = true;
  for (int i = 0; i < IndexFile->TagCount(); ++i) {
    TIndexTag* tag = IndexFile->TagAt(i);
    if (tag == nullptr) continue;
    auto* item = new QListWidgetItem(QString::fromLatin1(tag->TagName.c_str()));
    item->setSizeHint(QSize(0, kItemHeight));
    ListBox1->addItem(item);
    CurrentTag = tag;
  }
  // The first row is chosen while filling_ is still set, so the signal does nothing; the call to
  // ListBox1Click below then loads the tag once. It also corrects CurrentTag, which the loop
  // leaves on the last tag.
  if (ListBox1->count() > 0) ListBox1->setCurrentRow(0);
  filling_ = false;
  if (ListBox1->count() > 0) ListBox1Click();
  edtName->setText(QString::fromStdString(fileName));
  edtTable->setText(QString::fromStdString(table_));
  AddRecent(fileName);
  ShowFacts();
}

void TForm1::OpenArguments(const QStringList& args) {
  // args[0] is the program itself. Only the first name after it is opened, made absolute so that
  // it does not depend on the working folder.
  if (args.size() > 1) OpenFile(QFileInfo(args[1]).absoluteFilePath().toStdString());
}

// Reopens the same index with another table, or with none when the name is empty. The new one is
// opened before the old is let go, so that after an error the window still shows what it did.
void TForm1::OpenTable(const std::string& table) {
  if (index_ == nullptr || Checking()) return;
  const int row = ListBox1->currentRow();
  std::unique_ptr<api::Index> opened;
  if (table.empty()) {
    api::Result<std::unique_ptr<api::Index>> plain = api::Index::Open(path_);
    if (!plain) return ShowEngineError(plain.GetError());
    opened = std::move(plain).Value();
  } else {
    api::Result<std::unique_ptr<api::Index>> with = api::Index::Open(path_, {.Table = table});
    if (!with) return ShowEngineError(with.GetError());
    opened = std::move(with).Value();
  }
  // Both must let go of the old index before the assignment below destroys it.
  ClearKeys();
  CurrentTag = nullptr;
  index_ = std::move(opened);
  table_ = table;
  OpenRecords();
  edtTable->setText(QString::fromStdString(table_));
  IndexFile = index_->Engine();
  // Key counts and findings belong to the former pairing of index and table, so they go.
  tagKeys_.clear();
  CheckList->clear();
  lblCheck->clear();
  if (row >= 0) {
    // The list was not refilled, so this row is usually current already and gives no signal; the
    // call after it loads the tag from the new index.
    ListBox1->setCurrentRow(row);
    ListBox1Click();
  }
  ShowFacts();
}

void TForm1::TableClick() {
  if (index_ == nullptr || Checking()) return;
  if (!TableDialog.Execute(this)) return;
  OpenTable(TableDialog.FileName);
}

void TForm1::ListBox1Click() {
  // Cleared first, so that the early returns below leave no tag from before.
  CurrentTag = nullptr;
  if (IndexFile == nullptr) return;
  int index = ListBox1->currentRow();
  CurrentTag = IndexFile->TagAt(index);
  if (CurrentTag == nullptr) return;
  std::optional<TTagDetails> details = TagDetails(*IndexFile, index);
  if (!details) return;
  // Latin-1 turns each byte into one character, so an expression with bytes outside ASCII is shown
  // without loss.
  edtKey->setText(QString::fromLatin1(details->KeyExpr.c_str()));
  edtFor->setText(QString::fromLatin1(details->ForExpr.c_str()));
  edtLength->setText(QString::fromStdString(details->KeyLength));
  ShowKeys();
}

void TForm1::Button2Click() {
  // Goes through closeEvent, which stops a running check; this button stays enabled during one.
  close();
}

// The window keeps the engine's tag, while the key model and the seek need the api's. The two are
// matched by address, not by name; null when no tag is chosen.
api::Tag* TForm1::ApiTag() const {
  if (index_ == nullptr || CurrentTag == nullptr) return nullptr;
  for (api::Tag* tag : index_->Tags())
    if (tag->Engine() == CurrentTag) return tag;
  return nullptr;
}

// To be called while the old index is still open, since the model holds a pointer to one of its
// tags.
void TForm1::ClearKeys() {
  KeyModel->SetTag(nullptr, chkReverse->isChecked());
  RecordFields->setRowCount(0);
  lblSeek->clear();
}

void TForm1::ShowKeys() {
  // A click on the tag already shown (a click also moves the current row)
  // keeps the list where it is.
  api::Tag* tag = ApiTag();
  // A null tag is let through, so that the list is emptied.
  if (tag != nullptr && tag == KeyModel->Tag() && KeyModel->Reverse() == chkReverse->isChecked())
    return;
  RecordFields->setRowCount(0);
  lblSeek->clear();
  KeyModel->SetTag(tag, chkReverse->isChecked());
}

void TForm1::SelectRow(int row) {
  // Callers pass on a negative row for "not found"; it clears the selection.
  if (row < 0 || row >= KeyModel->rowCount()) {
    KeyList->clearSelection();
    return;
  }
  QModelIndex at = KeyModel->index(row, 0);
  // A change of the current row also fires the connection to ShowRecord, so selecting a key by
  // program fills the record pane too.
  KeyList->setCurrentIndex(at);
  KeyList->selectRow(row);
  KeyList->scrollTo(at, QAbstractItemView::PositionAtCenter);
}

void TForm1::ExtendUpward(int value) {
  // Earlier keys are fetched only when the bar reaches its top and the model does not start at the
  // first key yet.
  if (value != KeyList->verticalScrollBar()->minimum() || KeyModel->AtStart() || Checking()) return;
  const int added = KeyModel->FetchBefore();
  // The view moves down by the rows put in above, so the same key stays at the top: from 0, with
  // 100 added, to 100. The bar is then off its minimum, so the signal this raises ends at the
  // first test.
  if (added > 0) KeyList->verticalScrollBar()->setValue(value + added);
}

void TForm1::ReverseClick() {
  api::Tag* tag = ApiTag();
  if (tag == nullptr || Checking()) return;
  // The selected key stays selected, in the other order.
  QModelIndex current = KeyList->currentIndex();
  // Copied out before SetTag, which loads the model afresh; the old row number means nothing in
  // the other order.
  std::optional<api::Entry> selected;
  if (current.isValid()) selected = KeyModel->EntryAt(current.row());
  KeyModel->SetTag(tag, chkReverse->isChecked());
  if (selected) SelectRow(KeyModel->Anchor(*selected));
}

void TForm1::SeekClick() {
  api::Tag* tag = ApiTag();
  if (tag == nullptr || Checking()) return;
  const std::string value = edtSeek->text().toStdString();
  std::string key, error;
  // The result is a view, so value and key, which SeekTextOf is given, stay in scope until SeekKey
  // has run. Text that does not convert is reported beside the field, not in a box.
  std::optional<std::string_view> text =
      SeekTextOf({CurrentTag, KindOf(*CurrentTag, IndexFile->Owner), DefaultCodepage(format_)},
                 value, key, error);
  if (!text) {
    lblSeek->setText(QString::fromStdString(error));
    return;
  }
  // Two layers: the outer one tells whether the search worked, the inner one whether it found a
  // key. Only a failed search opens the error box.
  api::Result<std::optional<api::Entry>> found = tag->SeekKey(*text);
  if (!found) return ShowEngineError(found.GetError());
  if (!found.Value()) {
    KeyList->clearSelection();
    lblSeek->setText(QStringLiteral("no key found for '%1'").arg(edtSeek->text()));
    return;
  }
  const api::Entry entry = *found.Value();
  // An entry among the loaded rows is selected where it is, which spares reloading the list;
  // otherwise the model is anchored on it.
  int row = KeyModel->RowOf(entry);
  if (row < 0) row = KeyModel->Anchor(entry);
  SelectRow(row);
  lblSeek->setText(QStringLiteral("record %1").arg(entry.RecNo));
}

namespace {

// A field's value as the record pane shows it.
QString ValueText(const api::FieldValue& v) {
  switch (v.Kind) {
    case api::ValueKind::Null:
      return {};
    case api::ValueKind::Text:
    case api::ValueKind::Decimal:
      return QString::fromStdString(v.Text);
    case api::ValueKind::Bytes:
      // Raw bytes as hex digits: the two bytes 1 and 255 give "0x01ff".
      return QStringLiteral("0x") + QString::fromLatin1(QByteArray::fromStdString(v.Text).toHex());
    case api::ValueKind::Integer:
      return QString::number(v.Integer);
    case api::ValueKind::Float:
      // 17 significant digits are enough to tell any two doubles apart, at the price of showing
      // 0.1 as 0.10000000000000001.
      return QString::number(v.Float, 'g', 17);
    case api::ValueKind::Logical:
      return v.Integer != 0 ? QStringLiteral(".T.") : QStringLiteral(".F.");
    case api::ValueKind::Date:
    case api::ValueKind::DateTime: {
      // Zero-padded to four, two and two digits, so month 3 is shown as "03".
      QString date = QStringLiteral("%1-%2-%3")
                         .arg(v.Year, 4, 10, QLatin1Char('0'))
                         .arg(v.Month, 2, 10, QLatin1Char('0'))
                         .arg(v.Day, 2, 10, QLatin1Char('0'));
      if (v.Kind == api::ValueKind::Date) return date;
      return date + QStringLiteral(" %1:%2:%3")
                        .arg(v.Hour, 2, 10, QLatin1Char('0'))
                        .arg(v.Minute, 2, 10, QLatin1Char('0'))
                        .arg(v.Second, 2, 10, QLatin1Char('0'));
    }
  }
  return {};
}

}  // namespace

void TForm1::OpenRecords() {
  // Emptied first: with no table, or one that fails to open, records_ stays null and ShowRecord
  // leaves its pane empty.
  records_.reset();
  if (table_.empty()) return;
  api::Result<std::unique_ptr<api::Table>> opened = api::Table::Open(table_);
  if (!opened) return ShowEngineError(opened.GetError());
  records_ = std::move(opened).Value();
}

void TForm1::ShowRecord() {
  // Cleared before any test, so that no record of an earlier key is left beside the new one.
  RecordFields->setRowCount(0);
  QModelIndex current = KeyList->currentIndex();
  if (!current.isValid() || records_ == nullptr || Checking()) return;
  const int32_t recNo = KeyModel->EntryAt(current.row()).RecNo;
  auto row = [this](const QString& name, const QString& value) {
    const int r = RecordFields->rowCount();
    RecordFields->setRowCount(r + 1);
    RecordFields->setItem(r, 0, new QTableWidgetItem(name));
    RecordFields->setItem(r, 1, new QTableWidgetItem(value));
  };
  // A key past the table's end is the index's damage, which the check names.
  if (recNo < 1 || recNo > records_->Count())
    return row(QStringLiteral("record %1").arg(recNo),
               QStringLiteral("the table has no record %1").arg(recNo));
  api::Record record;
  if (api::Result<void> read = records_->Read(recNo, record); !read)
    return ShowEngineError(read.GetError());
  const std::vector<api::FieldInfo>& fields = records_->Fields();
  // Names and values are paired by position, and the shorter list ends the loop.
  for (size_t i = 0; i < fields.size() && i < record.Values.size(); ++i)
    row(QString::fromStdString(fields[i].Name), ValueText(record.Values[i]));
  if (record.Deleted) row(QStringLiteral("(deleted)"), QStringLiteral("yes"));
}

void TForm1::ShowFacts() {
  edtFacts->clear();
  if (index_ == nullptr) return;
  const TIndexFile& file = *index_->Engine();
  const TPageGeometry geometry = file.Geometry();
  const int64_t size = QFileInfo(QString::fromStdString(path_)).size();
  const bool blocks = format_ == TIndexFormat::Ndx || format_ == TIndexFormat::Mdx;
  const char* unit = blocks ? "blocks" : "pages";
  QStringList lines;
  lines << QStringLiteral("Format: %1").arg(QString::fromLatin1(FormatName(format_)));
  // The count is a whole-number division: 10240 bytes in pages of 512 give 20, and a rest is not
  // counted. A page size of 0 gives 0 and avoids dividing by it.
  lines << QStringLiteral("Size: %1 bytes, %2 %3 of %4 bytes")
               .arg(size)
               .arg(geometry.Size > 0 ? size / geometry.Size : 0)
               .arg(QString::fromLatin1(unit))
               .arg(geometry.Size);
  if (index_->HasTable() && file.Owner != nullptr)
    lines << QStringLiteral("Table: %1, %2 records")
                 .arg(QFileInfo(QString::fromStdString(table_)).fileName())
                 .arg(file.Owner->RecCount);
  else
    lines << QStringLiteral("Table: none");
  std::vector<api::Tag*> tags = index_->Tags();
  // The hint about Check is shown while there are tags but no counts; CheckDone fills tagKeys_ and
  // calls this again.
  lines << QStringLiteral("Tags: %1 (key type, flags, collation, keys)%2")
               .arg(tags.size())
               .arg(tagKeys_.empty() && !tags.empty() ? QStringLiteral("; Check counts the keys")
                                                      : QString());
  for (size_t i = 0; i < tags.size(); ++i) {
    const api::Tag& t = *tags[i];
    // Type letter, flags, collation, keys: short enough for one line each.
    QString line = QStringLiteral("  %1: %2, unique %3, descending %4")
                       .arg(QString::fromLatin1(t.Name().c_str()))
                       .arg(QChar::fromLatin1(t.KeyType()))
                       .arg(t.Unique() ? QStringLiteral("yes") : QStringLiteral("no"))
                       .arg(t.Descending() ? QStringLiteral("yes") : QStringLiteral("no"));
    // The collation where the format names one (CDX), as `tags` shows it.
    if (const std::string collation = t.Engine()->CollationLabel(); !collation.empty()) {
      std::string shown;
      // A label that does not decode in code page 1252 is shown as hex, so that it still appears.
      if (!AppendDecoded(collation, 1252, shown)) shown = HexOf(collation);
      line += QStringLiteral(", ") + QString::fromStdString(shown);
    }
    // tagKeys_ runs parallel to the tags by position; before a check it is empty and the count is
    // left out.
    if (i < tagKeys_.size()) line += QStringLiteral(", %1 keys").arg(tagKeys_[i]);
    lines << line;
  }
  for (const api::Error& w : index_->Warnings())
    lines << QStringLiteral("warning: ") + QString::fromStdString(w.Line);
  edtFacts->setPlainText(lines.join(QLatin1Char('\n')));
}

// ---------------------------------------------------------------------------
// Check

void TForm1::SetChecking(bool on) {
  // The controls that would read the index are off while the worker has it. Quit is not among
  // them, so the window can be closed during a check. Each call with true needs one with false,
  // which CheckDone or closeEvent makes.
  for (QWidget* w :
       std::initializer_list<QWidget*>{Button1, btnRecent, btnTable, ListBox1, edtSeek, btnSeek,
                                       chkReverse, btnCheck, KeyList, CheckList})
    w->setEnabled(!on);
  btnCancel->setEnabled(on);
  KeyModel->Freeze(on);
}

void TForm1::CheckClick() {
  if (index_ == nullptr || Checking()) return;
  CheckList->clear();
  lblCheck->setText(QStringLiteral("checking..."));
  CheckProgress->setRange(0, 1);
  CheckProgress->setValue(0);
  // A new flag for each check, shared with the worker's progress function, so the flag lives as
  // long as either side needs it and a cancel does not carry over to the next check.
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  // A plain pointer will do: OpenFile and OpenTable refuse while a check runs, and closing or
  // destroying the window waits for the worker.
  api::Index* index = index_.get();
  std::shared_ptr<std::atomic<bool>> cancel = cancel_;
  auto progress = [this, cancel](int done, int total) {
    // Called on the worker, where widgets must not be touched, so the update is queued to the
    // window's thread. Returning false asks the check to stop.
    QMetaObject::invokeMethod(
        this,
        [this, done, total] {
          CheckProgress->setRange(0, total);
          CheckProgress->setValue(done);
        },
        Qt::QueuedConnection);
    return !cancel->load();
  };
  // Before the thread starts, so that the two threads do not overlap on the engine.
  SetChecking(true);
  // The engine runs on the worker alone: the window reads nothing of it
  // until the result is back.
  checkThread_ = Env().StartThread([this, index, progress] {
    // The shared pointer lets the queued call carry the report without copying it.
    auto result = std::make_shared<api::Result<api::CheckReport>>(index->Check(progress));
    // Queued, so CheckDone runs only after CheckClick has returned to the event loop, and by then
    // checkThread_ has been assigned.
    QMetaObject::invokeMethod(
        this, [this, result] { CheckDone(std::move(*result)); }, Qt::QueuedConnection);
  });
  if (checkThread_ == nullptr) {
    // No thread to be had: the check runs here.
    api::Result<api::CheckReport> result = index->Check(progress);
    CheckDone(std::move(result));
  }
}

void TForm1::CancelClick() {
  // Only raises the flag. The worker sees it at its next progress call, and the findings made so
  // far still come through CheckDone.
  if (cancel_ != nullptr) cancel_->store(true);
  if (Checking()) lblCheck->setText(QStringLiteral("cancelling..."));
}

void TForm1::CheckDone(api::Result<api::CheckReport> result) {
  // The worker queued this call as its last step, so the join is short. The engine belongs to the
  // window again only after it, which is why the controls come back on below.
  if (checkThread_ != nullptr) {
    checkThread_->Join();
    checkThread_.reset();
  }
  SetChecking(false);
  if (!result) {
    lblCheck->setText(QStringLiteral("the check failed"));
    return ShowEngineError(result.GetError());
  }
  const api::CheckReport& report = result.Value();
  for (const std::string& f : report.Findings) CheckList->addItem(QString::fromStdString(f));
  for (const std::string& n : report.Notes) {
    // Built with CheckList as its parent, the item adds itself to the list. Notes are grey to set
    // them apart from findings.
    auto* item = new QListWidgetItem(QString::fromStdString(n), CheckList);
    item->setForeground(QColor(96, 96, 96));
  }
  // The last line as `keyscope check` writes it.
  const size_t n = report.Findings.size();
  const size_t tags = index_ != nullptr ? index_->Tags().size() : 0;
  QString counts = QStringLiteral("%1 %2, %3 pages, %4 keys")
                       .arg(tags)
                       .arg(tags == 1 ? QStringLiteral("tag") : QStringLiteral("tags"))
                       .arg(report.Pages)
                       .arg(report.Keys);
  if (!table_.empty())
    counts += QStringLiteral(", compared with ") + QString::fromStdString(table_);
  const QString found =
      n == 0 ? QStringLiteral("no findings")
             : QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("finding")
                                                         : QStringLiteral("findings"));
  if (report.Cancelled) {
    lblCheck->setText(QStringLiteral("cancelled: %1 so far").arg(found));
  } else {
    // Reads like "PATH: 2 tags, 40 pages, 900 keys: no findings". A cancelled check gets no such
    // line, since its counts cover only part of the file.
    CheckList->addItem(QString::fromStdString(path_) + QStringLiteral(": ") + counts +
                       QStringLiteral(": ") + found);
    lblCheck->setText(found);
  }
  if (!report.Cancelled) {
    // Taken from complete checks only, so the facts do not show partial counts.
    tagKeys_ = report.TagKeys;
    ShowFacts();
  }
  CheckProgress->setValue(CheckProgress->maximum());
}

void TForm1::CheckListClick() {
  // There is no current item once the list has been emptied, and this is called for that change
  // too.
  QListWidgetItem* item = CheckList->currentItem();
  if (item == nullptr || index_ == nullptr || Checking()) return;
  const QString text = item->text();
  const QString tagName = FindingTag(text);
  if (!tagName.isEmpty()) {
    for (int i = 0; i < ListBox1->count(); ++i)
      if (ListBox1->item(i)->text() == tagName && i != ListBox1->currentRow()) {
        // The signal runs ListBox1Click before this returns, so CurrentTag and the model already
        // belong to the named tag when the record is looked up below. When that tag is current
        // already, nothing is reloaded.
        ListBox1->setCurrentRow(i);
        break;
      }
  }
  const int32_t recNo = FindingRecord(text);
  if (recNo <= 0 || CurrentTag == nullptr) return;
  // A negative row means that the tag has no key for the record; SelectRow then clears the
  // selection and the label says so.
  const int row = KeyModel->Locate(recNo);
  SelectRow(row);
  lblSeek->setText(row >= 0 ? QStringLiteral("record %1").arg(recNo)
                            : QStringLiteral("record %1 has no key in tag %2")
                                  .arg(recNo)
                                  .arg(QString::fromLatin1(CurrentTag->TagName.c_str())));
}

// ---------------------------------------------------------------------------
// Recent files

QStringList TForm1::RecentFiles() const {
  return RecentSettings()->value(QStringLiteral("recent")).toStringList();
}

void TForm1::AddRecent(const std::string& path) {
  // Made absolute, so that one file reached by different relative names is listed once.
  const QString full = QFileInfo(QString::fromStdString(path)).absoluteFilePath();
  QStringList list = RecentFiles();
  // Removing before adding moves a known file to the front instead of listing it twice. With 8
  // files stored, a new one makes 9 and the oldest drops out.
  list.removeAll(full);
  list.prepend(full);
  while (list.size() > kRecentCount) list.removeLast();
  RecentSettings()->setValue(QStringLiteral("recent"), list);
}

void TForm1::FillRecentMenu() {
  QMenu* menu = btnRecent->menu();
  // Rebuilt each time the menu is about to open. Files that are gone are left out of the menu
  // only; the stored list keeps them, so they return if the file does.
  menu->clear();
  QStringList list = RecentFiles();
  // Files that have gone since are not offered.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const QString& path) { return !QFileInfo::exists(path); }),
             list.end());
  if (list.isEmpty()) menu->addAction(QStringLiteral("(none)"))->setEnabled(false);
  // The path is captured by value, because the list is gone by the time an entry is clicked.
  for (const QString& path : list)
    connect(menu->addAction(path), &QAction::triggered, this,
            [this, path] { OpenFile(path.toStdString()); });
}

}  // namespace keyscope
