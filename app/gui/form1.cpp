#include "app/gui/form1.h"

#include <QFileDialog>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

namespace keyscope {

namespace {

// The designed client area (the form is 567 x 239 with its frame), with the
// tag list 40 pixels wider than designed so that ten-letter tag names fit
// beside its scroll bar; the controls right of it move along.
constexpr int kWiden = 40;
constexpr int kClientWidth = 559 + kWiden;
constexpr int kClientHeight = 212;
constexpr int kItemHeight = 16;

QFont FormFont(int pixelHeight) {
  // Liberation Sans has the metrics of Arial, which the design uses.
  QFont font(QStringLiteral("Liberation Sans"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelHeight);
  return font;
}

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
  if (ExecuteHook) return ExecuteHook(*this);
  // The filter's description|mask pairs; Qt reads the masks from the
  // descriptions' parentheses and matches them regardless of letter case.
  QStringList parts = QString::fromStdString(Filter).split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) filters << parts[i];
  QFileDialog dialog(parent);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(filters);
  if (FilterIndex >= 1 && FilterIndex <= filters.size())
    dialog.selectNameFilter(filters[FilterIndex - 1]);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  FileName = dialog.selectedFiles().front().toStdString();
  return true;
}

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Index File Checker"));
  setFont(FormFont(13));
  setFixedSize(kClientWidth, kClientHeight);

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

  const std::pair<QWidget*, const char*> names[] = {
      {Button1, "Button1"}, {edtName, "edtName"},     {Label5, "Label5"},   {ListBox1, "ListBox1"},
      {Label1, "Label1"},   {edtKey, "edtKey"},       {Label2, "Label2"},   {edtFor, "edtFor"},
      {Label3, "Label3"},   {edtLength, "edtLength"}, {Button2, "Button2"}, {Label4, "Label4"}};
  for (const auto& [w, name] : names) w->setObjectName(QString::fromLatin1(name));

  edtKey->setReadOnly(true);
  edtFor->setReadOnly(true);
  edtLength->setReadOnly(true);
  ListBox1->setUniformItemSizes(true);
  ListBox1->setTextElideMode(Qt::ElideNone);  // a longer name scrolls, never ends in "..."

  Button1->setFocusPolicy(Qt::StrongFocus);
  Button2->setFocusPolicy(Qt::StrongFocus);
  QWidget::setTabOrder(Button1, ListBox1);
  QWidget::setTabOrder(ListBox1, edtKey);
  QWidget::setTabOrder(edtKey, edtFor);
  QWidget::setTabOrder(edtFor, edtLength);
  QWidget::setTabOrder(edtLength, edtName);
  QWidget::setTabOrder(edtName, Button2);

  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  // A click or a move of the selection with the keyboard.
  connect(ListBox1, &QListWidget::currentRowChanged, this, [this] {
    if (!filling_) ListBox1Click();
  });
  connect(ListBox1, &QListWidget::itemClicked, this, [this] { ListBox1Click(); });
}

TForm1::~TForm1() = default;

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (centred_) return;
  centred_ = true;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }
}

void TForm1::Button1Click() {
  if (!OpenDialog1.Execute(this)) return;
  std::string fileName = OpenDialog1.FileName;
  TIndexFormat format = ChooseFormat(fileName);

  filling_ = true;
  ListBox1->clear();
  filling_ = false;
  // The previous file is closed here; its tags go with it.
  CurrentTag = nullptr;
  IndexFile = nullptr;
  indexFile_.reset();

  if (IsIndexFormat(format)) {
    indexFile_ = OpenIndex(format, fileName);
    IndexFile = indexFile_.get();
    OpenDialog1.FilterIndex = FilterIndexOf(format);
  }
  if (IndexFile == nullptr) return;

  filling_ = true;
  for (int i = 0; i < IndexFile->TagCount(); ++i) {
    TIndexTag* tag = IndexFile->TagAt(i);
    if (tag == nullptr) continue;
    auto* item = new QListWidgetItem(QString::fromLatin1(tag->TagName.c_str()));
    item->setSizeHint(QSize(0, kItemHeight));
    ListBox1->addItem(item);
    CurrentTag = tag;
  }
  if (ListBox1->count() > 0) ListBox1->setCurrentRow(0);
  filling_ = false;
  if (ListBox1->count() > 0) ListBox1Click();
  edtName->setText(QString::fromStdString(fileName));
}

void TForm1::ListBox1Click() {
  CurrentTag = nullptr;
  if (IndexFile == nullptr) return;
  int index = ListBox1->currentRow();
  CurrentTag = IndexFile->TagAt(index);
  if (CurrentTag == nullptr) return;
  std::optional<TTagDetails> details = TagDetails(*IndexFile, index);
  if (!details) return;
  edtKey->setText(QString::fromLatin1(details->KeyExpr.c_str()));
  edtFor->setText(QString::fromLatin1(details->ForExpr.c_str()));
  edtLength->setText(QString::fromStdString(details->KeyLength));
}

void TForm1::Button2Click() {
  close();
}

}  // namespace keyscope
