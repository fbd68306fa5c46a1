// Picking a model's file through GTK's real file chooser, answered in process: the test finds the dialog
// among the toplevels, sets the file and emits the response, as a user's click would.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "error_lines.hpp"
#include "log_channel.hpp"
#include "page_support.hpp"
#include "temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <gdk/gdkx.h>

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using testing::ErrorLines;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint32_t kId = 7;

// What the chooser showed when the test answered it.
struct Chooser {
  bool found = false;
  bool owned_by_main = false;
  bool modal = false;
  std::vector<std::string> filters;
};

// Main thread: the visible file chooser, or null.
GtkWidget* visible_chooser() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = toplevels; item; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

// Clicks Open once the chooser has selected the wanted file (`data`: its path).
void on_selection_changed(GtkFileChooser* chooser, gpointer data) {
  gchar* name = gtk_file_chooser_get_filename(chooser);
  const bool picked = name && *static_cast<std::string*>(data) == name;
  g_free(name);
  if (!picked) return;
  g_signal_handlers_disconnect_by_func(chooser, reinterpret_cast<gpointer>(on_selection_changed), data);
  g_idle_add(
      +[](gpointer dialog) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        g_object_unref(dialog);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(chooser));
}

// Answers the open chooser with `file` (Open) or without one (Cancel), on the main thread, once the
// dialog queued before this call exists.
Chooser answer_chooser(const shell::AppHandle& app, std::optional<fs::path> file) {
  const auto main_xid = app.get_window("main")->xid();
  std::promise<Chooser> shown;
  auto future = shown.get_future();
  EXPECT_TRUE(app.run_on_main([&] {
    Chooser seen;
    GtkWidget* dialog = visible_chooser();
    if (!dialog) {
      shown.set_value(seen);
      return;
    }
    seen.found = true;
    GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    seen.owned_by_main = owner && main_xid && gtk_widget_get_window(GTK_WIDGET(owner)) &&
                         gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(owner))) == *main_xid;
    seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = filters; f; f = f->next)
      seen.filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(filters);
    if (file) {
      // The chooser selects the file once it has loaded its folder: Open is clicked then, from the loop,
      // as a user would (not inside the chooser's own signal).
      g_signal_connect_data(
          dialog, "selection-changed", G_CALLBACK(on_selection_changed), new std::string(file->string()),
          +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags{});
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), file->c_str());
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    shown.set_value(seen);
  }));
  return future.get();
}

std::shared_ptr<LockedAppRecord> manage_with_model(const shell::AppHandle& app) {
  AppRecord record;
  record.persistent_state = testing::default_state();
  config::MlModel model;
  model.name = "picked";
  model.source_kind = config::MlModelSourceKind::File;
  record.persistent_state.scan_config.available_ml_models[kId] = model;
  return testing::manage(app, std::move(record));
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  return names;
}

// Holds the first opening of a "*.tmp" file in `folder` (a fanotify permission event) until released or
// dropped: the copy then waits between reading the picked file and writing its copy, however fast the
// machine. Other openings pass at once.
class TmpOpenHold {
 public:
  explicit TmpOpenHold(const fs::path& folder)
      : events_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE)),
        stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (events_ < 0 || stop_ < 0 ||
        ::fanotify_mark(events_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TmpOpenHold() {
    release();
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop_, &one, sizeof one);
      thread_.join();
    }
    // Closing the group answers any event still pending.
    if (events_ >= 0) ::close(events_);
    if (stop_ >= 0) ::close(stop_);
  }
  const std::string& error() const { return error_; }
  // The held file's path, once the copy is held at its opening.
  std::string wait_held() { return held_.get_future().get(); }
  void release() {
    if (!released_flag_.exchange(true)) released_.set_value();
  }

 private:
  void serve() {
    bool holding_done = false;
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{events_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t got = ::read(events_, buffer, sizeof buffer);
      if (got <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd)).string();
        if (!holding_done && path.ends_with(".tmp")) {
          holding_done = true;
          held_.set_value(path);
          // Bounded, so that a copy that holds the state's lock fails the test instead of hanging it.
          released_.get_future().wait_for(std::chrono::seconds(60));
        }
        const fanotify_response answer{event->fd, FAN_ALLOW};
        (void)::write(events_, &answer, sizeof answer);
        ::close(event->fd);
      }
    }
  }

  int events_;
  int stop_;
  std::string error_;
  std::promise<std::string> held_;
  std::promise<void> released_;
  std::atomic<bool> released_flag_{false};
  std::thread thread_;
};

Json pick(const shell::testing::Page& page) {
  return testing::call(page, "pick_file_for_ml_model_source", {{"mlModelId", kId}});
}

// A cancelled chooser and a FIFO change nothing; a regular file picked after them is the model's only
// copy, shown to the page by name.
TEST(FileChooser, OnlyAPickedRegularFileBecomesTheModelsCopy) {
  testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("file-chooser");
    auto errors = std::make_shared<ErrorLines>("tessaly_lib");
    core::log::ScopedSink sink(errors);
    auto shared = manage_with_model(app);
    const fs::path fifo = home.root / "pipe.onnx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path regular = home.root / "läuft.onnx";
    std::ofstream(regular, std::ios::binary) << std::string("model\0bytes", 11);

    testing::LogChannel log;
    // Cancelled: no handler work, no line.
    ASSERT_EQ(pick(page), (Json{{"ok", true}, {"value", nullptr}}));
    const Chooser first = answer_chooser(app, std::nullopt);
    ASSERT_TRUE(first.found) << "the command answered with its dialog queued";
    EXPECT_TRUE(first.owned_by_main);
    EXPECT_TRUE(first.modal);
    EXPECT_THAT(first.filters, ElementsAre("ONNX File"));

    // A FIFO: refused before anything could block on it.
    ASSERT_EQ(pick(page)["ok"], true);
    ASSERT_TRUE(answer_chooser(app, fifo).found);
    const auto refused = log.until("Failed to save state: ", true);
    EXPECT_THAT(refused.back(), HasSubstr("is not a regular file")) << refused.back();
    EXPECT_EQ(testing::events_named(page, "state_set"), Json::array());
    EXPECT_THAT(files_in(home.models()), ::testing::IsEmpty());

    ASSERT_EQ(pick(page)["ok"], true);
    ASSERT_TRUE(answer_chooser(app, regular).found);
    const Json events = testing::events_named(page, "state_set", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0]["origin"].is_null());
    const Json model = events[0]["payload"]["scanConfig"]["availableMlModels"][std::to_string(kId)];
    EXPECT_EQ(model["fileSource"], "läuft.onnx");
    ASSERT_TRUE(model["path"].is_string()) << events.dump();
    const fs::path copy = model["path"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), home.models());
    EXPECT_THAT(files_in(home.models()), ElementsAre(copy.filename()));
    EXPECT_EQ(testing::read_text(copy), std::string("model\0bytes", 11));
    EXPECT_EQ(shared->lock()->persistent_state.scan_config.available_ml_models.at(kId).path, copy);
    EXPECT_EQ(errors->lines().size(), 1u) << "only the FIFO's line";
  });
}

// The copy runs before the state's lock is taken: a command that needs the lock answers while the copy
// is held between reading the picked file and writing it into ml_models.
TEST(FileChooser, ACommandIsAnsweredDuringACopy) {
  testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("file-chooser");
    manage_with_model(app);
    constexpr std::uintmax_t kSize = 64u << 20;
    const fs::path large = home.root / "large.onnx";
    std::ofstream(large, std::ios::binary) << "head";
    fs::resize_file(large, kSize);
    fs::create_directories(home.models());

    TmpOpenHold hold(home.models());
    if (!hold.error().empty()) GTEST_SKIP() << "fanotify permission events are not available: " << hold.error();
    ASSERT_EQ(pick(page)["ok"], true);
    ASSERT_TRUE(answer_chooser(app, large).found);
    // The copy's temporary file of its own: "<id>-<ms>.onnx.XXXXXX.tmp".
    EXPECT_THAT(hold.wait_held(), ::testing::AllOf(::testing::HasSubstr(".onnx."), ::testing::EndsWith(".tmp")));

    // Answered while the copy is held, before the pick has published anything.
    auto answered = page.run(
        "const state = await call('get_state');"
        " return {models: Object.keys(state.scanConfig.availableMlModels).length,"
        " published: window.events.filter(e => e.name === 'state_set').length};");
    hold.release();
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["published"], 0) << "get_state waited for the copy";
    EXPECT_GE((*answered)["models"], 1);

    const Json events = testing::events_named(page, "state_set", 1);
    ASSERT_EQ(events.size(), 1u);
    const fs::path copy =
        events[0]["payload"]["scanConfig"]["availableMlModels"][std::to_string(kId)]["path"].get<std::string>();
    EXPECT_EQ(fs::file_size(copy), kSize);
    EXPECT_THAT(files_in(home.models()), ElementsAre(copy.filename()));
  });
}

}  // namespace
}  // namespace tessaly::app
