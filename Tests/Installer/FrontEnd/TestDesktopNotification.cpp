// The end-of-install notification: the rule of the active window with recording services, then the
// real path on a private D-Bus bus (Debian's dbus-daemon) with a recording notification service in
// this process and a window on Xvfb.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FrontEnd/DesktopNotification.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Platform/UI/DesktopAttention.h"
#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/GtkBackend.h"
#include "Platform/UI/Window.h"
#include "Support/DBusDaemon.h"
#include "Support/SanitizerBuild.h"
#include "Support/XDisplayEnvironment.h"

namespace {

namespace fs = std::filesystem;

// One call of the notifier's post function, with the arguments as they arrived.
struct Posted {
  std::string appName, message, icon;
};

// A bundle folder, with or without its icon.
class Bundle {
 public:
  // mkdtemp replaces the X's in pattern with a unique suffix and creates the folder, so several
  // bundles can exist at once. The icon file holds just the text "png", enough for tests that look
  // at its path and not at a picture.
  explicit Bundle(bool withIcon) {
    char pattern[] = "/tmp/kestrune-bundle-XXXXXX";
    path_ = mkdtemp(pattern);
    fs::create_directories(path_ + "/Contents/Resources");
    if (withIcon) std::ofstream(path_ + "/Contents/Resources/Icon.png") << "png";
  }
  ~Bundle() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  std::string Icon() const { return path_ + "/Contents/Resources/Icon.png"; }

 private:
  std::string path_;
};

// Runs NotifyCompletion on another thread (as the install thread does) while this thread serves the
// main run loop.
void NotifyFromWorker(Kestrune::System::HeadlessRunLoop& loop, const CompletionNotifier& notifier, const char* app,
                      const char* message) {
  // This thread has to serve the loop until the worker is done: the notifier's window questions
  // are expected on the loop's thread, so joining at once would leave nobody to answer them.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    NotifyCompletion(notifier, app, message);
    done = true;
  });
  while (!done) loop.RunPending(10);
  worker.join();
}

TEST(CompletionNotification, OnlyWhenNoWindowIsActive) {
  Kestrune::System::HeadlessRunLoop loop;
  Kestrune::System::RunLoop* previous = Kestrune::System::SetMainRunLoop(&loop);
  const Bundle withIcon(true);
  const Bundle withoutIcon(false);
  // The icon tells two cases apart: no value means no notification at all, while an empty string
  // means a notification posted without an icon.
  struct Case {
    bool frontmost;
    const Bundle* bundle;
    int attentions;
    std::optional<std::string> icon;  // none: nothing posted
  };
  const Case cases[] = {
      {true, &withIcon, 0, std::nullopt},
      {false, &withIcon, 1, withIcon.Icon()},
      {false, &withoutIcon, 1, std::string()},
      {false, nullptr, 1, std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frontmost);
    int attentions = 0;
    std::vector<Posted> posted;
    CompletionNotifier notifier;
    // The recorders capture locals of this loop pass by reference; that holds because
    // NotifyFromWorker joins its thread before the pass goes on to read them.
    notifier.isFrontmost = [&] {
      EXPECT_TRUE(loop.IsLoopThread()) << "windows are asked on the main thread";
      return c.frontmost;
    };
    notifier.requestAttention = [&] {
      EXPECT_TRUE(loop.IsLoopThread());
      ++attentions;
    };
    notifier.post = [&](const std::string& app, const std::string& message, const std::string& icon) {
      posted.push_back({app, message, icon});
    };
    // A null bundle in the table stands for an empty bundle path, which still has to give a
    // notification, only without an icon.
    notifier.bundlePath = c.bundle != nullptr ? c.bundle->Path() : "";
    NotifyFromWorker(loop, notifier, "Product \"Q\"", "Installed – fertig.");
    EXPECT_EQ(attentions, c.attentions);
    // The optional is tested for presence, not content: an empty icon string still counts as one
    // post expected.
    ASSERT_EQ(posted.size(), c.icon ? 1u : 0u);
    if (c.icon) {
      EXPECT_EQ(posted[0].appName, "Product \"Q\"");
      EXPECT_EQ(posted[0].message, "Installed – fertig.");
      EXPECT_EQ(posted[0].icon, *c.icon);
    }
  }
  // A folder named like the icon is no icon.
  const Bundle folderIcon(false);
  fs::create_directories(folderIcon.Icon());
  EXPECT_EQ(NotificationIconPath(folderIcon.Path()), "");
  // A trailing slash on the bundle path must not end up doubled in the icon path.
  EXPECT_EQ(NotificationIconPath(withIcon.Path() + "/"), withIcon.Icon());
  Kestrune::System::SetMainRunLoop(previous);
}

// A notification service on the test's private bus, served on a thread of its own: it records every
// Notify call.
class RecordingNotificationService {
 public:
  // The parts of a Notify call that the tests compare; the replaced id, actions, hints and timeout
  // are read but not kept.
  struct Call {
    std::string appName, icon, summary, body;
  };

  // The thread is started in the body, when the mutex, condition and state declared after thread_
  // already exist. The wait then holds the caller until Serve has either got the bus name or given
  // up, so a test never sends before the outcome is known.
  explicit RecordingNotificationService(const std::string& address) : address_(address) {
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::kStarting; });
  }
  ~RecordingNotificationService() {
    if (context_ != nullptr) {
      g_main_context_invoke(
          context_,
          [](gpointer data) -> gboolean {
            // Quitting from a source on the service's own context also works if Serve has
            // announced itself but not yet entered g_main_loop_run: the source waits there. A
            // direct quit at that moment would be lost and the join would hang.
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  bool IsServing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::kServing;
  }
  // Returns a copy made under the lock, so a test can look through it while the service thread
  // records more.
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  enum class State { kStarting, kServing, kFailed };

  void Serve() {
    context_ = g_main_context_new();
    // GDBus delivers calls to a registered object in the context that was the thread's default at
    // registration. Pushing this one first brings HandleCall to this thread's loop instead of the
    // main one.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // This opens a connection of its own rather than the process's shared session connection, so
    // closing it below does not cut off the code under test.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // GDBus checks incoming arguments against this description, so the types here, the format
    // string in HandleCall and the "(u)" reply must change together.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&HandleCall, nullptr, nullptr, {nullptr}};
    bool ok = bus != nullptr && node != nullptr &&
              g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                this, nullptr, nullptr) != 0;
    if (ok) {
      // The name is requested only after the object is registered, so whoever finds the name owned
      // also finds a Notify method behind it. If the call fails, answer stays 0 and the service
      // counts as failed.
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      guint32 answer = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
      }
      ok = answer == 1;  // the primary owner
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Setting the state under the lock also publishes context_ and loop_, written earlier on
      // this thread, to the constructor waiting on it.
      state_ = ok ? State::kServing : State::kFailed;
    }
    changed_.notify_all();
    if (ok) g_main_loop_run(loop_);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) {
      // Closing the connection makes the bus release the name.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Runs on the service thread, from inside g_main_loop_run; data is the service passed at
  // registration.
  static void HandleCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<RecordingNotificationService*>(data);
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // "&s" lends pointers into parameters, which are not freed here, while "@" hands out new
    // references that must be released below.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    guint32 id = 0;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->calls_.push_back({app, icon, summary, body});
      // The count after adding serves as the id, so the first call gets 1, the second 2. The call
      // is recorded before the reply goes out, so a sender that has its answer finds it in
      // Calls().
      id = static_cast<guint32>(self->calls_.size());
    }
    g_variant_unref(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards state_ and calls_; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kStarting;
  std::vector<Call> calls_;
};

// The window on Xvfb, the bus and the service.
class DesktopNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The notification's own threading is covered above with recording services.
    if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "GIO's D-Bus worker thread is not instrumented";
    // Each skip returns from SetUp before the environment or the main run loop is touched, and
    // TearDown still runs afterwards.
    if (!KestruneTest::XDisplayEnvironment::Start()) GTEST_SKIP() << "no X server (Xvfb) for the window tests";
    bus_ = std::make_unique<KestruneTest::DBusDaemon>();
    if (!bus_->IsRunning()) GTEST_SKIP() << "no dbus-daemon";
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied before setenv, which may invalidate the pointer from getenv. It stays without a value
    // if the variable was not set, so TearDown can tell unset from empty.
    if (address != nullptr) savedAddress_ = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
    loop_ = std::make_unique<Kestrune::UI::GLibRunLoop>();
    previous_ = Kestrune::System::SetMainRunLoop(loop_.get());
    backend_ = std::make_unique<Kestrune::UI::GtkBackend>();
    window_ = std::make_unique<Kestrune::UI::Window>(backend_.get(), "Installer", 200, 120);
    window_->SetVisible(true);
    ASSERT_TRUE(backend_->WaitUntilDrawn(*window_));
  }
  void TearDown() override {
    // Without a loop SetUp stopped early and changed nothing global, so at most the bus is left to
    // release.
    if (!loop_) {
      bus_.reset();
      return;
    }
    // Undone in the reverse of SetUp: the window before its backend, both before the loop they ran
    // on, and the bus last, once the environment no longer names it.
    window_.reset();
    backend_.reset();
    Kestrune::System::SetMainRunLoop(previous_);
    loop_.reset();
    if (savedAddress_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    bus_.reset();
  }

  // The windowed notifier's parts, on this test's window.
  CompletionNotifier Notifier(const std::string& bundle) {
    CompletionNotifier notifier;
    notifier.isFrontmost = [] { return Kestrune::UI::IsApplicationActive(); };
    // The function keeps a pointer to the fixture, so the notifier must not be used after the
    // test's window is gone.
    notifier.requestAttention = [this] { Kestrune::UI::RequestAttention(*backend_, *window_); };
    notifier.post = [](const std::string& app, const std::string& message, const std::string& icon) {
      // The application name is passed twice and arrives both as the sender's name and as the
      // summary.
      Kestrune::UI::PostDesktopNotification(app, app, message, icon);
    };
    notifier.bundlePath = bundle;
    return notifier;
  }

  // Sends the notification from another thread while this one runs the main loop.
  void Notify(const CompletionNotifier& notifier, const char* app, const char* message) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      NotifyCompletion(notifier, app, message);
      done = true;
      // The iterations below may block until something happens. This empty task wakes them after
      // done is set; without it the main thread could sleep on with the work finished.
      loop_->Post([] {});
    });
    for (int i = 0; i < 100000 && !done; ++i) g_main_context_iteration(nullptr, TRUE);
    worker.join();
  }

  bool RunUntil(const std::function<bool()>& condition) {
    // The tick wakes the blocking iteration every 5 ms so the condition is checked again even when
    // no event comes. With 1000 rounds an idle wait ends after about 5 seconds.
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    for (int i = 0; i < 1000 && !condition(); ++i) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return condition();
  }

  void SetUrgency(bool urgent) { gtk_window_set_urgency_hint(backend_->GtkWindowOf(*window_), urgent); }

  std::unique_ptr<KestruneTest::DBusDaemon> bus_;
  std::optional<std::string> savedAddress_;
  std::unique_ptr<Kestrune::UI::GLibRunLoop> loop_;
  Kestrune::System::RunLoop* previous_ = nullptr;
  std::unique_ptr<Kestrune::UI::GtkBackend> backend_;
  std::unique_ptr<Kestrune::UI::Window> window_;
};

TEST_F(DesktopNotificationTest, InactiveWindowGetsTheHintAndOneNotification) {
  RecordingNotificationService service(bus_->Address());
  ASSERT_TRUE(service.IsServing());
  // A precondition: for an active window nothing would be sent and the checks below would fail for
  // the wrong reason.
  ASSERT_FALSE(Kestrune::UI::IsApplicationActive()) << "a window nobody focused is not active";
  const Bundle withIcon(true);
  const char* message = "\"Quoted\" & <b>not markup</b> – Ünïcödé ✓";
  Notify(Notifier(withIcon.Path()), "Game \"Title\" ß", message);
  EXPECT_TRUE(Kestrune::UI::HasUrgencyHint(*backend_, *window_));
  std::vector<RecordingNotificationService::Call> calls = service.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].appName, "Game \"Title\" ß");
  EXPECT_EQ(calls[0].summary, "Game \"Title\" ß");
  // Quotes, angle brackets, the ampersand and non-ASCII letters must arrive exactly as given, not
  // escaped.
  EXPECT_EQ(calls[0].body, message);
  // The icon travels as a file URI, not as the plain path; the string is allocated by GLib and
  // freed below.
  gchar* uri = g_filename_to_uri(withIcon.Icon().c_str(), nullptr, nullptr);
  EXPECT_EQ(calls[0].icon, uri);
  g_free(uri);

  // Without an icon file the notification goes without one.
  SetUrgency(false);
  const Bundle withoutIcon(false);
  Notify(Notifier(withoutIcon.Path()), "Game", "Done.");
  calls = service.Calls();
  // The service keeps its records for the whole test, so the second call is number 1 in the list.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].icon, "");
  EXPECT_TRUE(Kestrune::UI::HasUrgencyHint(*backend_, *window_));
}

TEST_F(DesktopNotificationTest, ActiveWindowGetsNothing) {
  RecordingNotificationService service(bus_->Address());
  ASSERT_TRUE(service.IsServing());
  GtkWindow* shown = backend_->GtkWindowOf(*window_);
  gtk_window_present(shown);
  // Focus depends on the X display, so a window that does not get it leaves the rule untestable
  // and skips the test instead of failing it.
  if (!RunUntil([&] { return gtk_window_is_active(shown) != FALSE; })) GTEST_SKIP() << "the window did not get focus";
  Notify(Notifier(""), "Game", "Done.");
  EXPECT_FALSE(Kestrune::UI::HasUrgencyHint(*backend_, *window_));
  EXPECT_TRUE(service.Calls().empty());
}

// The private bus runs but nobody owns the notification name. Posting reports false, and the
// urgency hint must appear all the same.
TEST_F(DesktopNotificationTest, WithoutAServiceOnlyTheHint) {
  ASSERT_FALSE(Kestrune::UI::IsApplicationActive());
  EXPECT_FALSE(Kestrune::UI::PostDesktopNotification("Game", "Game", "Done.", "")) << "nobody serves the name";
  Notify(Notifier(""), "Game", "Done.");
  EXPECT_TRUE(Kestrune::UI::HasUrgencyHint(*backend_, *window_));
}

}  // namespace
