#include "app/gui/gui_hooks.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QObject>
#include <QThread>

#include "engine/base/platform.h"

namespace keyscope {

namespace {

bool g_quitSeen = false;

// Notes a quit (the last window closed, or QCoreApplication::quit) that
// arrives while the engine waits inside one of the window's handlers.
class TQuitWatcher : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The event is only noted; the base class returns false, so Qt still delivers it.
    if (event->type() == QEvent::Quit) g_quitSeen = true;
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

bool ProcessGuiMessages() {
  // A file operation that waits on a worker thread leaves the window's
  // events to the window's own thread.
  if (QCoreApplication::instance() == nullptr ||
      QThread::currentThread() != QCoreApplication::instance()->thread())
    return false;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return g_quitSeen;
}

void ShowErrorBox(const std::string& line) {
  // With no active window the parent is null and the box stands alone; exec() returns once it is
  // dismissed.
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), QString::fromStdString(line),
                  QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}

void InstallGuiHooks() {
  static TQuitWatcher* watcher = nullptr;
  // The static pointer keeps repeated calls from adding a second filter. Without an application
  // object the hooks below are still set, and a later call can add the watcher, which the
  // application then owns.
  if (watcher == nullptr && QCoreApplication::instance() != nullptr) {
    watcher = new TQuitWatcher(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(watcher);
    QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [] { g_quitSeen = true; });
  }
  Env().MessageHook = ProcessGuiMessages;
  Env().ErrorBoxHook = ShowErrorBox;
}

}  // namespace keyscope
