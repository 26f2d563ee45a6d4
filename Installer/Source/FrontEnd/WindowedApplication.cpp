#include "FrontEnd/WindowedApplication.h"

#include <sys/resource.h>

#include <atomic>

#include "Engine/EngineThread.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/MainModule.h"
#include "FrontEnd/ApplicationFrame.h"
#include "FrontEnd/HeadlessFrontEnd.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Platform/Bundle.h"
#include "Platform/StandardError.h"
#include "Platform/StopSignals.h"
#include "Platform/UI/GtkBackend.h"
#include "Platform/UI/Image.h"
#include "Shared/SkinHandling/SkinResMng.h"

namespace {

std::vector<WindowedPart>& Parts() {
  static std::vector<WindowedPart> parts;
  return parts;
}

std::atomic<WindowedApplication*> gRunning{nullptr};

void BeepOfRunningApplication() {
  if (WindowedApplication* application = gRunning.load(std::memory_order_acquire)) application->Backend().Beep();
}

// More files may be open at once than the soft limit allows (archives of every channel, the logs).
void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // a failure leaves the old limit
}

}  // namespace

void RegisterWindowedPart(const WindowedPart& part) { Parts().push_back(part); }

const std::vector<std::string>& WindowedApplication::RequiredSkinPictures() {
  static const std::vector<std::string> kPictures = {"main_backgnd.png", "progressbar.png", "progressbar_empty.png"};
  return kPictures;
}

WindowedApplication::WindowedApplication(Settings settings) : settings_(std::move(settings)) {
  if (settings_.bundlePath.empty()) settings_.bundlePath = Kestrune::Platform::GetBundleRoot();
  if (settings_.resourcesFolder.empty()) settings_.resourcesFolder = settings_.bundlePath + "/Contents/Resources";
  bundleName_ = ApplicationFrame::BundleNameOf(settings_.bundlePath);
  if (settings_.skin == nullptr) settings_.skin = SkinResMng::GetInstance();
  backend_ = settings_.backend;
  if (backend_ == nullptr) {
    ownBackend_ = std::make_unique<Kestrune::UI::GtkBackend>();
    backend_ = ownBackend_.get();
  }
  loop_ = std::make_unique<Kestrune::UI::GLibRunLoop>();
  defaultBridge_ = std::make_unique<HeadlessFrontEnd>(settings_.out, settings_.installFolder);
}

WindowedApplication::~WindowedApplication() = default;

WindowedApplication* WindowedApplication::Get() { return gRunning.load(std::memory_order_acquire); }

void WindowedApplication::SetBridge(FrontEndBridge* bridge) { bridge_ = bridge; }

HeadlessFrontEnd& WindowedApplication::DefaultBridge() { return *defaultBridge_; }

std::shared_ptr<Kestrune::UI::Image> WindowedApplication::SkinImage(const char* name) {
  uint32_t size = 0;
  void* bytes = settings_.skin->LoadLocalizedFile(name, 0, &size);
  if (bytes == nullptr) return nullptr;
  std::shared_ptr<Kestrune::UI::Image> image = Kestrune::UI::Image::FromBytes(bytes, size);
  SkinResMng::FreeBuffer(bytes);
  return image;
}

bool WindowedApplication::OpenSkin() {
  SkinResMng* skin = settings_.skin;
  skin->SetArchiveName(kSkinArchiveName);
  if (!skin->Open(settings_.resourcesFolder.c_str())) return false;
  // The fallback opens the bundle folder itself as a folder archive, which always succeeds: the skin
  // counts as there only when its pictures are.
  for (const std::string& name : RequiredSkinPictures())
    if (!SkinImage(name.c_str())) return false;
  return true;
}

void WindowedApplication::BuildMenu() {
  menu_ = Kestrune::UI::MakeApplicationMenu(
      [] {},  // no about panel
      [this] { RequestQuit(); },
      [] {
        if (Kestrune::UI::Window* window = Kestrune::UI::GetKeyWindow()) window->PressCloseBox();
      },
      [] {
        if (Kestrune::UI::Window* window = Kestrune::UI::GetKeyWindow()) window->Miniaturize();
      });
  for (Kestrune::UI::MenuItem& item : menu_.Items())
    item.title = ApplicationFrame::MenuTitleWithBundleName(item.title, bundleName_);
  // Every item is enabled exactly while the engine is not busy.
  menu_.SetValidator([](const Kestrune::UI::MenuItem&) { return !GetInstallerEngine().IsBusy(); });
  Kestrune::UI::SetApplicationMenu(&menu_);
}

void WindowedApplication::ShowMainWindow() {
  std::shared_ptr<Kestrune::UI::Image> background = SkinImage("main_backgnd.png");
  mainWindow_ = std::make_unique<Kestrune::UI::Window>(backend_, bundleName_, background->Width(), background->Height());
  mainWindow_->AddImageView(0, 0, background);
  mainWindow_->Center();
  if (!settings_.hidden) mainWindow_->SetVisible(true);
}

bool WindowedApplication::RequestQuit() {
  InstallerEngine& engine = GetInstallerEngine();
  if (!ApplicationFrame::ShouldTerminate(engine, &BeepOfRunningApplication)) return false;
  // The engine thread decides the end of the run and asks the application to quit once it is over. A
  // run still on its way (start-up, the run step, an install thread about to start) ends through the
  // stop: waking the engine thread now would reset the engine under it.
  engine.RequestStop();
  if (IsEngineThreadWaiting()) InstallerTerminateApplication();
  return true;
}

int WindowedApplication::Run() {
  gRunning.store(this, std::memory_order_release);
  Kestrune::System::RunLoop* previousLoop = Kestrune::System::SetMainRunLoop(loop_.get());
  int code = HeadlessFrontEnd::kExitFailed;
  openedSkin_ = OpenSkin();
  if (openedSkin_) {
    RaiseOpenFileLimit();
    BuildMenu();
    ShowMainWindow();
    for (const WindowedPart& part : Parts())
      if (part.attach) part.attach(*this);
    FrontEndBridge* bridge = bridge_ != nullptr ? bridge_ : defaultBridge_.get();
    FrontEndBridge* previousBridge = SetFrontEndBridge(bridge);
    // The engine's start-up reads the installer's own resources where the skin came from.
    InstallerMain::SetResourcesFolder(settings_.resourcesFolder);
    if (bridge->StartThread(&InstallerEngineThread, 0, "Kestrune Engine")) {
      loop_->Run();
      // The engine thread asked the loop to quit as its last step: it must be done with the loop
      // before the loop goes (and before the shutdown).
      WaitForEngineThreadEnd();
      // The run has ended: a stop signal from now on changes nothing, and its handler must not reach
      // the windows and the engine's services as they go.
      Kestrune::Platform::EndStopSignalWatch();
      // The engine thread has ended: nothing uses the installer data's index any more.
      ReleaseInstallerDataCache();
      InstallerMain::Shutdown();
      DeletePathsRegisteredAtExit();
      code = HeadlessFrontEnd::ExitCodeForLastRun();
    } else {
      Kestrune::Platform::PrintStandardError("installer: the engine thread could not be started\n");
    }
    for (auto it = Parts().rbegin(); it != Parts().rend(); ++it)
      if (it->detach) it->detach(*this);
    SetFrontEndBridge(previousBridge);
    InstallerMain::SetResourcesFolder(std::string());
    Kestrune::UI::SetApplicationMenu(nullptr);
    mainWindow_.reset();
  }
  // Nothing runs this loop any more: close it first, so that a thread still holding it has its posts
  // refused and a waiting post is released (false) instead of blocking until the application goes.
  loop_->Close();
  Kestrune::System::SetMainRunLoop(previousLoop);
  gRunning.store(nullptr, std::memory_order_release);
  return code;
}
