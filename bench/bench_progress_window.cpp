// The windowed installer's start and its progress window's frames, under an Xvfb started here, as
// ratios against an empty GTK window's start measured under the same server in the same run:
//  - start to first window shown: the installer program run windowed on the sample medium, from its
//    spawn to the X server mapping its first window (median of 5 starts), against this program run as
//    an empty GTK window of the same size (median of 5);
//  - the progress sheet's frame times (median and 99th percentile; a frame lasts from the frame
//    clock's before-paint to its after-paint) while threads on every core pack a bench product of
//    256 MiB of mixed data with the project's archive writer and report each file and the bar through
//    the windowed bridge.
//  - the engine-to-window traffic of a 10,000-file install: title texts and frames that reach the
//    window system per second;
//  - the page form with a notes page of 40 lines: the time from its show to the window's first frame
//    on screen (it comes up at once, its page filling in when loaded) and from there to the page on
//    screen, quiet and with every core busy, and the window's height then.
// Goals: start within 3x the empty window's, the 99th-percentile frame within 0.25x of it, at most 60
// title updates and 60 frames per second, the notes page within 200 ms of its window's first frame.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FrontEnd/ImageButton.h"
#include "FrontEnd/ProgressSheet.h"
#include "FrontEnd/WindowedBridge.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/GtkBackend.h"
#include "Shared/SkinHandling/SkinResMng.h"
#include "Support/XvfbServer.h"
#include "MachineLoad.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

// --- The empty window (this program started with --empty-window).

int EmptyWindow() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 575, 340);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// --- Maps of top-level windows seen through the X server.

std::atomic<int> gMapped{0};

// The X protocol's MapNotify event code; an X event starts with its type as an int. (Xlib's header
// is left out: its macros clash with names of the installer.)
constexpr int kXMapNotify = 19;

GdkFilterReturn CountMaps(GdkXEvent* xevent, GdkEvent*, gpointer) {
  if (*static_cast<const int*>(xevent) == kXMapNotify) gMapped.fetch_add(1);
  return GDK_FILTER_CONTINUE;
}

// Spawns the program and returns the seconds until the server maps its first window (negative when
// none was mapped within 60 s); the program is then ended.
double TimeToFirstWindow(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment) {
  std::vector<std::string> environment = extraEnvironment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& text : copies) argv.push_back(text.data());
  argv.push_back(nullptr);

  const int before = gMapped.load();
  const Clock::time_point start = Clock::now();
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1.0;
  double seconds = -1.0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < 60.0) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (gMapped.load() > before) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    usleep(200);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return seconds;
}

// --- The bench product packed on every core while the sheet shows its progress.

constexpr uint64_t kProductBytes = 256ull << 20;
constexpr uint32_t kFileBytes = 1u << 20;

bool PackShare(const std::string& path, uint64_t bytes, uint32_t seed, WindowedBridge& bridge,
               std::atomic<uint64_t>& done) {
  unlink(path.c_str());
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) return false;
  const uint16_t zlib = System_SComp::MakeListEntry(System_SComp::kMethodZlib);
  if (!SFileSetCompressionList(archive, 1, &zlib)) return false;
  std::mt19937 random(seed);
  std::vector<uint8_t> data(kFileBytes);
  bool ok = true;
  for (uint64_t at = 0, file = 0; at < bytes && ok; at += kFileBytes, ++file) {
    // Half text-like and repetitive, half random.
    for (uint32_t i = 0; i < kFileBytes; ++i)
      data[i] = i < kFileBytes / 2 ? static_cast<uint8_t>("install progress "[i % 17]) : static_cast<uint8_t>(random());
    const std::string name = "data\\file" + std::to_string(seed) + "_" + std::to_string(file) + ".bin";
    IOUnit* unit = nullptr;
    ok = SFileCreateFile(archive, name.c_str(), kFileBytes, System_Vekka::kFileCompress, &unit) && unit != nullptr &&
         SFileWriteFile(unit, data.data(), kFileBytes);
    if (unit != nullptr) IOUnit::Release(unit);
    const uint64_t total = done.fetch_add(kFileBytes) + kFileBytes;
    bridge.ProgressSheetSetMessage(name.c_str(), "{Installing%s}", 0);
    bridge.ProgressSheetUpdateBar(static_cast<float>(static_cast<double>(total) / kProductBytes), 0, "");
  }
  return SFileCloseArchive(archive) && ok;
}

struct FrameTimes {
  std::vector<double> seconds;
  gint64 began = 0;
};

void BeforePaint(GdkFrameClock*, gpointer data) { static_cast<FrameTimes*>(data)->began = g_get_monotonic_time(); }
void AfterPaint(GdkFrameClock*, gpointer data) {
  FrameTimes* times = static_cast<FrameTimes*>(data);
  if (times->began != 0) times->seconds.push_back(static_cast<double>(g_get_monotonic_time() - times->began) * 1e-6);
  times->began = 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--empty-window") == 0) return EmptyWindow();

  KestruneTest::XvfbServer server;
  if (!server.IsRunning()) {
    fprintf(stderr, "bench_progress_window: Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", server.Display().c_str(), 1);
  setenv("GDK_GL", "disable", 0);
  setenv("NO_AT_BRIDGE", "1", 0);
  // The notes page's web view on a bare X server as root: no sandbox, no DMA-BUF renderer.
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  if (!Kestrune::UI::StartGtk()) return 1;
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(root, &CountMaps, nullptr);

  char pattern[] = "/tmp/kestrune-bench-window-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string work = pattern;
  const std::string sample = work + "/sample";
  {
    const std::string command = std::string("'") + KESTRUNE_SAMPLE_MEDIUM_TOOL + "' '" + sample + "' > /dev/null";
    if (system(command.c_str()) != 0) return 1;
  }
  const std::vector<std::string> home = {"HOME=" + work + "/home", "XDG_CONFIG_HOME=" + work + "/home/config",
                                         "XDG_STATE_HOME=" + work + "/home/state", "XDG_DATA_HOME=" + work + "/home/data",
                                         "KESTRUNE_SHARED_FOLDER=" + work + "/home/shared"};

  std::vector<double> empty, installer;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  for (int run = 0; run < 5; ++run) {
    empty.push_back(TimeToFirstWindow({self, "--empty-window"}, {}));
    std::filesystem::remove_all(work + "/game");
    installer.push_back(TimeToFirstWindow({KESTRUNE_INSTALLER_PROGRAM, "--path", sample + "/medium/", "--errors",
                                           work + "/messages.log", "--destination", work + "/game"},
                                          home));
  }
  const double emptyStart = Median(empty);
  const double installerStart = Median(installer);

  // The progress sheet in this process, fed by the packing threads through the bridge.
  Kestrune::UI::GLibRunLoop loop;
  Kestrune::System::RunLoop* previous = Kestrune::System::SetMainRunLoop(&loop);
  SkinResMng skin;
  skin.SetArchiveName("SkinUpdater.vka");
  const std::filesystem::path program = KESTRUNE_INSTALLER_PROGRAM;
  skin.Open((program.parent_path().parent_path() / "Resources").c_str());
  FrameTimes frames;
  uint64_t packedFiles = 0;
  double packSeconds = 0.0;
  {
    Kestrune::UI::GtkBackend backend;
    SetSkinImageLoaderForTesting([&skin](const std::string& name) -> ButtonImage {
      uint32_t size = 0;
      void* data = skin.LoadLocalizedFile(name.c_str(), 0, &size);
      if (data == nullptr) return nullptr;
      ButtonImage image = Kestrune::UI::Image::FromBytes(data, size);
      SkinResMng::FreeBuffer(data);
      return image;
    });
    ProgressSheet sheet(&backend, nullptr);
    WindowedBridge bridge(&sheet, nullptr);
    sheet.Show("");
    backend.WaitUntilDrawn(*sheet.CurrentWindow());
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(backend.GtkWindowOf(*sheet.CurrentWindow())));
    const gulong before = g_signal_connect(clock, "before-paint", G_CALLBACK(BeforePaint), &frames);
    const gulong after = g_signal_connect(clock, "after-paint", G_CALLBACK(AfterPaint), &frames);

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<uint64_t> done{0};
    std::atomic<unsigned> finished{0};
    std::vector<std::thread> packers;
    const Clock::time_point start = Clock::now();
    for (unsigned t = 0; t < threads; ++t) {
      packers.emplace_back([&, t]() {
        PackShare(work + "/product" + std::to_string(t) + ".vka", kProductBytes / threads, t + 1, bridge, done);
        if (finished.fetch_add(1) + 1 == threads) loop.Quit();
      });
    }
    loop.Run();
    for (std::thread& packer : packers) packer.join();
    packSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    packedFiles = done.load() / kFileBytes;
    // Drain what the packers queued last.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_signal_handler_disconnect(clock, before);
    g_signal_handler_disconnect(clock, after);
    bridge.DetachProgressSheet();
  }
  // The engine-to-window traffic of a 10,000-file install: every file's text and bar step through the
  // windowed bridge from an install thread, as fast as the engine makes them; what reaches the window
  // system is counted at the backend.
  constexpr int kInstallFiles = 10000;
  double trafficSeconds = 0.0;
  uint64_t titles = 0, drawn = 0;
  {
    Kestrune::UI::GtkBackend backend;
    ProgressSheet sheet(&backend, nullptr);
    WindowedBridge bridge(&sheet, nullptr);
    sheet.Show("");
    backend.WaitUntilDrawn(*sheet.CurrentWindow());
    const uint64_t titlesBefore = backend.TitlesSet(), drawnBefore = backend.FramesDrawn();
    const Clock::time_point start = Clock::now();
    std::thread install([&]() {
      for (int file = 0; file < kInstallFiles; ++file) {
        const std::string name = "file" + std::to_string(file) + ".bin";
        bridge.ProgressSheetSetMessage(name.c_str(), "{Installing%s}", 0);
        bridge.ProgressSheetUpdateBar(static_cast<float>(file + 1) / kInstallFiles, 0, "");
      }
      loop.Post([&loop]() { loop.Quit(); });
    });
    loop.Run();
    install.join();
    // The last title and frame are still on their way: wait for them as a user would see them.
    const Clock::time_point settle = Clock::now() + std::chrono::milliseconds(100);
    while (Clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
    trafficSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    titles = backend.TitlesSet() - titlesBefore;
    drawn = backend.FramesDrawn() - drawnBefore;
    bridge.DetachProgressSheet();
  }
  // The page form with a 40-line notes page (taller than its box): from its show to the window's
  // first frame on screen (the window, with its Stop, does not wait for the page), and from there to
  // the page's own colour on screen; the window's height then (it keeps the skin's). Once on a quiet
  // machine, once while a thread on every core spins.
  struct PageTimes {
    double windowAfterShow = -1.0, pageAfterWindow = -1.0;
    int height = 0;
  };
  const std::string page = work + "/notes.html";
  if (FILE* notes = fopen(page.c_str(), "w")) {
    fputs("<html><body style='margin:0;background:#00c000'>", notes);
    for (int line = 0; line < 40; ++line) fprintf(notes, "<p style='margin:0;height:20px'>Notes, line %d</p>", line);
    fputs("</body></html>", notes);
    fclose(notes);
  }
  const auto measurePage = [&page]() {
    PageTimes times;
    Kestrune::UI::GtkBackend backend;
    ProgressSheet sheet(&backend, nullptr);
    const Clock::time_point start = Clock::now();
    sheet.Show(page);
    const Clock::time_point deadline = start + std::chrono::seconds(30);
    while (Clock::now() < deadline && !backend.IsDrawn(*sheet.CurrentWindow())) g_main_context_iteration(nullptr, FALSE);
    const Clock::time_point mapped = Clock::now();
    bool painted = false;
    while (!painted && Clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::unique_ptr<Kestrune::UI::Image> shot = backend.ScreenSnapshot(*sheet.CurrentWindow());
      const uint32_t pixel = shot ? shot->PixelAt(20 + 260, 20 + 150) : 0;
      painted = ((pixel >> 8) & 0xFF) > 0xA0 && ((pixel >> 16) & 0xFF) < 0x40;
      if (painted) times.height = shot->Height();
    }
    if (painted) {
      times.windowAfterShow = std::chrono::duration<double>(mapped - start).count();
      times.pageAfterWindow = std::chrono::duration<double>(Clock::now() - mapped).count();
    }
    return times;
  };
  const PageTimes quiet = measurePage();
  PageTimes loaded;
  {
    std::atomic<bool> spin{true};
    std::vector<std::thread> spinners;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      spinners.emplace_back([&spin] {
        volatile uint64_t n = 0;
        while (spin.load(std::memory_order_relaxed)) n = n + 1;
      });
    }
    loaded = measurePage();
    spin = false;
    for (std::thread& spinner : spinners) spinner.join();
  }
  SetSkinImageLoaderForTesting(nullptr);
  Kestrune::System::SetMainRunLoop(previous);
  std::filesystem::remove_all(work);
  for (const auto& [name, times] : {std::pair<const char*, PageTimes>{"quiet", quiet}, {"every core busy", loaded}}) {
    if (times.pageAfterWindow >= 0.0) {
      printf("notes page (%s): window on screen %.1f ms after its show, the page %.1f ms after the window's first "
             "frame (goal: within 200 ms), the window %d px high (the skin's 340)\n",
             name, times.windowAfterShow * 1e3, times.pageAfterWindow * 1e3, times.height);
      if (emptyStart > 0.0) {
        printf("ratio: page form's window after its show / empty window start = %.3fx\n",
               times.windowAfterShow / emptyStart);
        printf("ratio: page after window / empty window start = %.3fx\n", times.pageAfterWindow / emptyStart);
      }
    } else {
      printf("notes page (%s): not shown within 30 s\n", name);
    }
  }
  printf("(%s)\n", Kestrune::Bench::MachineLoad().c_str());
  printf("install traffic: %d files in %.2f s: %" PRIu64 " titles and %" PRIu64 " frames reached the window\n",
         kInstallFiles, trafficSeconds, titles, drawn);
  if (trafficSeconds > 0.0) {
    printf("title updates per second: %.1f (goal: at most 60)\n", static_cast<double>(titles) / trafficSeconds);
    printf("bar frames per second: %.1f (goal: at most 60)\n", static_cast<double>(drawn) / trafficSeconds);
  }

  const double medianFrame = Median(frames.seconds);
  const double p99Frame = Percentile(frames.seconds, 0.99);
  printf("empty GTK window start: %.1f ms (median of %zu)\n", emptyStart * 1e3, empty.size());
  printf("installer start to first window: %.1f ms (median of %zu)\n", installerStart * 1e3, installer.size());
  printf("progress frames: %zu while %" PRIu64 " files of 1 MiB were packed on %u threads in %.1f s\n",
         frames.seconds.size(), packedFiles, std::max(1u, std::thread::hardware_concurrency()), packSeconds);
  printf("frame median %.2f ms, 99th percentile %.2f ms\n", medianFrame * 1e3, p99Frame * 1e3);
  if (emptyStart > 0.0 && installerStart > 0.0) {
    printf("ratio: installer start / empty window start = %.2fx (goal: within 3x)\n", installerStart / emptyStart);
    printf("ratio: median frame / empty window start = %.3fx\n", medianFrame / emptyStart);
    printf("ratio: 99th-percentile frame / empty window start = %.3fx (goal: within 0.25x)\n", p99Frame / emptyStart);
  }
  return 0;
}
