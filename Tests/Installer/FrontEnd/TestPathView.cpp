// The path view over temporary trees, with the volume root given by the test (the tree's own root),
// names from the paths and recorded icons: the items, the window's height and where icons and names
// are drawn.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FrontEnd/PathView.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Window.h"

using Kestrune::UI::Image;
using Kestrune::UI::RecordingCanvas;

namespace {

namespace fs = std::filesystem;

class PathViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-pathview-XXXXXX";
    root_ = mkdtemp(pattern);
    folderIcon_ = Image::Blank(32, 32);
    openIcon_ = Image::Blank(20, 20);
    fs_.exists = [](const std::string& path) {
      struct stat info;
      return !path.empty() && stat(path.c_str(), &info) == 0;
    };
    fs_.volumeRoot = [this](const std::string&) { return root_; };
    fs_.name = [](const std::string& path) { return fs::path(path).filename().string(); };
    fs_.icon = [this](const std::string&) { return folderIcon_; };
    fs_.openFolderIcon = [this]() { return openIcon_; };
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A view in a window of the given content height, loaded.
  std::shared_ptr<PathView> MakeView(int height) {
    window_ = std::make_unique<Kestrune::UI::Window>(&backend_, "sheet", 400, height);
    auto view = std::make_shared<PathView>(20, 50, 360, 120, fs_);
    window_->AddControl(view);
    view->awakeFromNib();
    return view;
  }

  std::vector<std::string> Names(const PathView& view) {
    std::vector<std::string> names;
    for (const PathView::PathItem& item : view.Items()) names.push_back(item.name + (item.missing ? "*" : ""));
    return names;
  }

  std::string root_;
  std::shared_ptr<Image> folderIcon_, openIcon_;
  PathViewFileSystem fs_;
  Kestrune::UI::RecordingBackend backend_;
  std::unique_ptr<Kestrune::UI::Window> window_;
};

TEST_F(PathViewTest, ThreeLevelsBelowTheRootGiveFourItemsAndTheirHeight) {
  fs::create_directories(root_ + "/Apps/Games/Lands");
  auto view = MakeView(200);
  EXPECT_EQ(view->BaseHeight(), 200);
  EXPECT_TRUE(view->Items().empty());
  EXPECT_FALSE(view->isVisible());
  view->setPath((root_ + "/Apps/Games/Lands").c_str(), nullptr);
  const std::string rootName = fs::path(root_).filename().string();
  EXPECT_EQ(Names(*view), (std::vector<std::string>{"Lands", "Games", "Apps", rootName}));
  EXPECT_EQ(view->NeededHeight(), 96 + 200);
  // The window's content takes the height less one row, shown or not; the view asked to be drawn.
  EXPECT_EQ(window_->Height(), 96 + 200 - 24);
  EXPECT_GE(view->DisplayRequests(), 1u);
  view->setVisible(true);
  view->setPath((root_ + "/Apps/").c_str(), nullptr);
  EXPECT_EQ(Names(*view), (std::vector<std::string>{"Apps", rootName}));
  EXPECT_EQ(window_->Height(), 48 + 200 - 24);
  EXPECT_EQ(view->PathText(), root_ + "/Apps/");
}

TEST_F(PathViewTest, MissingTailIsShownAsNewFoldersOnlyInNewFolderMode) {
  fs::create_directories(root_ + "/Apps");
  auto view = MakeView(150);
  const std::string rootName = fs::path(root_).filename().string();
  struct Case {
    std::string path;
    const char* newFolder;
    std::vector<std::string> names;
  } cases[] = {
      {root_ + "/Apps", "Game", {"Game*", "Apps", rootName}},
      {root_ + "/Apps/", "Game", {"Game*", "Apps", rootName}},
      {root_ + "/Apps/Sub/Deeper", "Game", {"Game*", "Deeper*", "Sub*", "Apps", rootName}},
      {root_ + "/Apps/Sub/Deeper", nullptr, {"Apps", rootName}},  // the missing tail is dropped
      {root_ + "/Apps/Sub/Deeper", "", {"Apps", rootName}},       // an empty new folder is none
      {"relative-missing", nullptr, {}},                           // nothing resolves, no '/'
      {"", nullptr, {}},
  };
  for (const Case& c : cases) {
    view->setPath(c.path.c_str(), c.newFolder);
    EXPECT_EQ(Names(*view), c.names) << c.path;
  }
  // The new folder's item carries the open-folder icon, the others their own.
  view->setPath((root_ + "/Apps").c_str(), "Game");
  EXPECT_EQ(view->Items().front().icon, openIcon_);
  EXPECT_EQ(view->Items().back().icon, folderIcon_);
  EXPECT_EQ(window_->Height(), 3 * 24 + 150 - 24);
}

TEST_F(PathViewTest, AMissingPathInNewFolderModeEndsAtTheFileSystemRoot) {
  // Nothing of the path exists: the walk stops at "/", which does (its own volume root here is "/").
  fs_.volumeRoot = [](const std::string&) { return std::string("/"); };
  fs_.name = [](const std::string& path) { return path == "/" ? std::string("disk") : fs::path(path).filename().string(); };
  auto view = MakeView(100);
  view->setPath("/kestrune-no-such-folder/a", "Game");
  EXPECT_EQ(Names(*view), (std::vector<std::string>{"Game*", "a*", "kestrune-no-such-folder*", "disk"}));
}

TEST_F(PathViewTest, IconsAndNamesStepRightAndDownFromTheVolume) {
  fs::create_directories(root_ + "/Apps");
  auto view = MakeView(150);
  view->setPath((root_ + "/Apps").c_str(), "Game");
  RecordingCanvas canvas;
  view->DrawRect(canvas, view->Bounds());
  const auto images = canvas.Of(RecordingCanvas::Kind::ImagePart);
  const auto texts = canvas.Of(RecordingCanvas::Kind::Text);
  ASSERT_EQ(images.size(), 3u);
  ASSERT_EQ(texts.size(), 3u);
  const std::string rootName = fs::path(root_).filename().string();
  const std::string order[] = {rootName, "Apps", "Game"};
  for (size_t i = 0; i < 3; ++i) {
    // 20 x 20 squares from (12, 8), the 32-point folder icon scaled into them.
    EXPECT_EQ(images[i].dest.x, 12 + 20.0 * i);
    EXPECT_EQ(images[i].dest.y, 8 + 24.0 * i);
    EXPECT_EQ(images[i].dest.width, 20);
    EXPECT_EQ(images[i].dest.height, 20);
    // Names in 11 points, their bottom 26 below the top, then 20 right and 24 down.
    EXPECT_EQ(texts[i].text, order[i]);
    EXPECT_EQ(texts[i].font, PathView::kNameFont);
    EXPECT_EQ(texts[i].from.x, 40 + 20.0 * i);
    EXPECT_EQ(texts[i].from.y + canvas.lineHeight, 26 + 24.0 * i);
  }
  EXPECT_EQ(images[2].image, openIcon_.get());
}

TEST(MountPoint, WalksUpWhileTheDeviceStaysTheSame) {
  // /proc is a file system of its own below "/".
  EXPECT_EQ(MountPointOf("/proc/self"), "/proc");
  EXPECT_EQ(MountPointOf("/proc/"), "/proc");
  EXPECT_EQ(MountPointOf("/"), "/");
  struct stat root, tmp;
  ASSERT_EQ(stat("/", &root), 0);
  ASSERT_EQ(stat("/tmp", &tmp), 0);
  EXPECT_EQ(MountPointOf("/tmp"), root.st_dev == tmp.st_dev ? "/" : "/tmp");
}

}  // namespace

namespace {

// A deep folder keeps the sheet's height bounded: the two topmost levels, one elided item and the
// deepest levels; a path that fits is shown whole.
TEST_F(PathViewTest, DeepPathsElideTheirMiddleLevelsAndKeepTheHeightBounded) {
  std::string deep = root_;
  for (int level = 1; level <= 20; ++level) deep += "/L" + std::to_string(level);
  fs::create_directories(deep);
  auto view = MakeView(200);
  const std::string rootName = fs::path(root_).filename().string();
  view->setPath(deep.c_str(), "Game");
  const std::vector<std::string> names = Names(*view);
  ASSERT_EQ(names.size(), PathView::kMaxShownItems);
  EXPECT_EQ(names, (std::vector<std::string>{"Game*", "L20", "L19", "L18", "L17", "L16", PathView::kElidedName, "L1",
                                             rootName}));
  EXPECT_TRUE(view->Items()[6].elided);
  EXPECT_EQ(view->Items()[6].icon, nullptr);
  EXPECT_EQ(view->NeededHeight(), 24.0 * PathView::kMaxShownItems + 200);
  EXPECT_EQ(window_->Height(), static_cast<int>(24 * PathView::kMaxShownItems + 200 - 24));
  // Exactly as many levels as fit: nothing is elided.
  std::string fits = root_;
  for (int level = 1; level < static_cast<int>(PathView::kMaxShownItems); ++level) fits += "/L" + std::to_string(level);
  view->setPath(fits.c_str(), nullptr);
  EXPECT_EQ(view->Items().size(), PathView::kMaxShownItems);
  for (const PathView::PathItem& item : view->Items()) EXPECT_FALSE(item.elided);
}

}  // namespace

namespace {

// The sheet keeps the view within its window: fewer items (down to 3) elide more, the topmost level
// alone kept below six.
TEST_F(PathViewTest, AFewerMostItemsElideMoreAndKeepTheDeepestLevels) {
  std::string deep = root_;
  for (int level = 1; level <= 8; ++level) deep += "/L" + std::to_string(level);
  fs::create_directories(deep);
  auto view = MakeView(200);
  const std::string rootName = fs::path(root_).filename().string();
  const struct Case {
    size_t most;
    std::vector<std::string> names;
  } cases[] = {
      {0, {"Game*", PathView::kElidedName, rootName}},  // never fewer than three
      {4, {"Game*", "L8", PathView::kElidedName, rootName}},
      {5, {"Game*", "L8", "L7", PathView::kElidedName, rootName}},
      {6, {"Game*", "L8", "L7", PathView::kElidedName, "L1", rootName}},
      {99, {"Game*", "L8", "L7", "L6", "L5", "L4", PathView::kElidedName, "L1", rootName}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.most);
    view->SetMaxShownItems(c.most);
    view->setPath(deep.c_str(), "Game");
    EXPECT_EQ(Names(*view), c.names);
    EXPECT_EQ(window_->Height(), static_cast<int>(24 * c.names.size() + 200 - 24));
  }
}

// A name wider than the view is cut with an ellipsis at the view's edge, at a character boundary; a
// name that fits is drawn whole.
TEST_F(PathViewTest, ANameTooWideForTheViewEndsInAnEllipsis) {
  const std::string wide = "A very long folder name \u00e9\u00e9\u00e9 that goes on and on past the sheet's edge";
  fs::create_directories(root_ + "/" + wide);
  auto view = MakeView(150);
  view->setPath((root_ + "/" + wide).c_str(), "Game");
  RecordingCanvas canvas;  // 7 points a character
  view->DrawRect(canvas, view->Bounds());
  const auto texts = canvas.Of(RecordingCanvas::Kind::Text);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2].text, "Game");
  const std::string& cut = texts[1].text;
  const std::string ellipsis = "\u2026";
  ASSERT_GT(cut.size(), ellipsis.size());
  EXPECT_EQ(cut.substr(cut.size() - ellipsis.size()), ellipsis);
  EXPECT_EQ(wide.compare(0, cut.size() - ellipsis.size(), cut, 0, cut.size() - ellipsis.size()), 0);
  EXPECT_LE(texts[1].from.x + canvas.MeasureText(cut, PathView::kNameFont).width, view->Width() - PathView::kNameMargin);
  // One more character would not have fitted.
  EXPECT_GT(texts[1].from.x + canvas.MeasureText(cut + "x", PathView::kNameFont).width, view->Width() - PathView::kNameMargin);
  EXPECT_EQ(Kestrune::UI::MakeValidUtf8(cut), cut);  // never cut inside a character
}

}  // namespace
