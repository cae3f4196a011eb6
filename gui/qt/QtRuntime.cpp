#include "gui/qt/QtRuntime.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "durev/Nls.h"
#include "durev/Object.h"

namespace Gui::QtUi {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Is the platform plugin there? Qt ends the process for a plugin it cannot find.
bool PluginInstalled(const std::string& name) {
  QStringList folders;
  for (const QString& f : QString::fromStdString(Env("QT_PLUGIN_PATH")).split(u':', Qt::SkipEmptyParts)) {
    folders << f;
  }
  folders << QStringLiteral(SA_QT_PLUGINS);
  const QString file = QStringLiteral("platforms/libq%1.so").arg(QString::fromStdString(name));
  for (const QString& folder : folders) {
    if (QFileInfo::exists(QDir(folder).filePath(file))) return true;
  }
  return false;
}

// Connects to the X display as the xcb plugin would, through libxcb loaded
// here, so that a display that does not answer is a reason and not the end.
std::string WhyNoX11() {
  void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (xcb == nullptr) return "libxcb is not installed";
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
  std::string why;
  if (connect == nullptr || hasError == nullptr || disconnect == nullptr) {
    why = "libxcb lacks its entry points";
  } else {
    void* c = connect(nullptr, nullptr);
    if (c == nullptr || hasError(c) != 0) {
      why = "cannot connect to the X display \"" + Env("DISPLAY") + "\"";
    }
    if (c != nullptr) disconnect(c);
  }
  dlclose(xcb);
  return why;
}

std::string WhyNoWayland() {
  std::string path = Env("WAYLAND_DISPLAY");
  if (path.empty()) path = "wayland-0";
  if (path[0] != '/') {
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return "XDG_RUNTIME_DIR is not set for the Wayland display";
    path = runtime + "/" + path;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return "the Wayland display's path is too long";
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket for the Wayland display";
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok ? "" : "cannot connect to the Wayland display \"" + Env("WAYLAND_DISPLAY") + "\"";
}

// The library's own GUI thread, or the host's QApplication.
struct Runtime {
  std::mutex mutex;
  std::condition_variable ready;
  bool started = false;
  bool up = false;
  bool stopped = false;  // the GUI thread left its loop for good
  std::string why;
  std::thread thread;
  Qt::HANDLE guiThread = nullptr;
};

Runtime& TheRuntime() {
  static Runtime* runtime = new Runtime;  // outlives the exit handlers
  return *runtime;
}

QtMessageHandler gPreviousHandler = nullptr;

// Qt's remark that the application does not run on the main thread is what
// this library means to do, and a platform without window management (the
// offscreen one) says so for every window; everything else goes where it
// went before.
void FilterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && (message.contains(QStringLiteral("not created in the main() thread")) ||
                                message.startsWith(QStringLiteral("This plugin does not support")))) {
    return;
  }
  // At exit Qt's statics go on the main thread while the GUI thread stands
  // still (some are made after the exit handler that stops it, so they go
  // first); the timers of their objects cannot be stopped from there, and
  // need not be. Every object of this library is made and destroyed on the
  // GUI thread, so the remark from any other thread is only ever that one.
  if (type == QtWarningMsg && message.contains(QStringLiteral("Timers cannot be stopped from another thread"))) {
    Runtime& r = TheRuntime();
    std::lock_guard lock(r.mutex);
    if (r.guiThread != nullptr && QThread::currentThreadId() != r.guiThread) return;
  }
  if (gPreviousHandler) gPreviousHandler(type, context, message);
}

// At exit the GUI thread leaves its loop and then stands still, holding its
// application: destroying it would meet Qt's statics made after this
// handler was registered, which go first. Nothing of Qt runs meanwhile.
void StopGuiThread() {
  Runtime& r = TheRuntime();
  {
    std::lock_guard lock(r.mutex);
    if (r.guiThread == nullptr || r.stopped) return;
  }
  QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  std::unique_lock lock(r.mutex);
  r.ready.wait(lock, [&] { return r.stopped; });
}

}  // namespace

std::string WhyQtCannotStart(std::string& platform) {
  platform.clear();
  std::string name = Env("QT_QPA_PLATFORM");
  const bool given = !name.empty();
  if (given) {
    name = name.substr(0, name.find(';'));
    name = name.substr(0, name.find(':'));
  } else if (!Env("DISPLAY").empty()) {
    name = "xcb";
  } else if (!Env("WAYLAND_DISPLAY").empty()) {
    name = "wayland";
  } else {
    return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  if (!PluginInstalled(name)) return "the Qt platform plugin \"" + name + "\" is not installed";
  if (name == "xcb") {
    if (Env("DISPLAY").empty()) return "no X display: DISPLAY is not set";
    if (std::string why = WhyNoX11(); !why.empty()) return why;
  } else if (name == "wayland") {
    if (std::string why = WhyNoWayland(); !why.empty()) return why;
  }
  if (!given) platform = name;
  return {};
}

bool StartGui(std::string& why) {
  Runtime& r = TheRuntime();
  std::unique_lock lock(r.mutex);
  if (r.started) {
    why = r.why;
    return r.up;
  }
  r.started = true;
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // The host runs Qt itself: its application's thread shows the dialogs.
    if (qobject_cast<QApplication*>(app) == nullptr) {
      r.why = "the process runs a Qt application without widgets";
    } else {
      r.up = true;
      r.guiThread = nullptr;
    }
    why = r.why;
    return r.up;
  }
  std::string platform;
  r.why = WhyQtCannotStart(platform);
  if (!r.why.empty()) {
    why = r.why;
    return false;
  }
  r.thread = std::thread([platform] {
    static std::string name = platform;
    static char arg0[] = "safearchive";
    static char arg1[] = "-platform";
    static char* argv[] = {arg0, arg1, name.data(), nullptr};
    static int argc = name.empty() ? 1 : 3;
    gPreviousHandler = qInstallMessageHandler(&FilterMessages);
    // Never destroyed (see StopGuiThread).
    auto* app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    {
      Runtime& rt = TheRuntime();
      std::lock_guard lock(rt.mutex);
      rt.up = true;
      rt.guiThread = QThread::currentThreadId();
    }
    TheRuntime().ready.notify_all();
    app->exec();
    Runtime& rt = TheRuntime();
    std::unique_lock lock(rt.mutex);
    rt.stopped = true;
    rt.ready.notify_all();
    // Stands still until the process is gone.
    for (;;) rt.ready.wait(lock);
  });
  r.thread.detach();
  r.ready.wait(lock, [&] { return r.up; });
  std::atexit(&StopGuiThread);
  why.clear();
  return true;
}

bool OnGuiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void PostToGui(std::function<void()> fn) {
  QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

void RunOnGuiThread(const std::function<void()>& fn) {
  if (OnGuiThread()) {
    fn();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  auto done = std::make_shared<Done>();
  PostToGui([done, &fn] {
    std::exception_ptr error;
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(done->mutex);
    done->error = error;
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
  if (done->error) std::rethrow_exception(done->error);
}

LanguageScope::LanguageScope(uint32_t language) {
  if (language == Nls::RudivGetLangId()) return;
  auto creator = Object::Create<Nls::Language::Creator>(u"CID_Nls::Language_Creator");
  if (!creator) return;
  previous_ = creator->SetThreadLanguage(creator->Create(language));
  changed_ = true;
}

LanguageScope::~LanguageScope() {
  if (!changed_) return;
  if (auto creator = Object::Create<Nls::Language::Creator>(u"CID_Nls::Language_Creator")) {
    creator->SetThreadLanguage(previous_);
  }
}

}  // namespace Gui::QtUi
