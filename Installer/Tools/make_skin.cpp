// Draws the installer's skin pictures with Cairo and packs them into the skin archive: every picture
// at the archive's root, the window backgrounds again in the folder of the default locale "enUS", and
// the buttons with their labels in the folder of every locale whose table the resources hold (the
// root's in the enUS words).
//   make_skin <archive path> <resources folder>
// The archive is written beside its final path and renamed into place, so a failed run leaves no
// half-written skin.
#include <cairo.h>
#include <stdio.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <cmath>
#include <string>
#include <vector>

#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "FrontEnd/SkinButtonArt.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"

namespace {

struct Picture {
  std::string name;
  std::string png;
};

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

template <typename Draw>
bool Render(int width, int height, Draw draw, std::string* png) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  draw(cr, width, height);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png_stream(surface, &AppendPng, png) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

void Gradient(cairo_t* cr, int width, int height, double r0, double g0, double b0, double r1, double g1, double b1) {
  cairo_pattern_t* pattern = cairo_pattern_create_linear(0, 0, 0, height);
  cairo_pattern_add_color_stop_rgb(pattern, 0, r0, g0, b0);
  cairo_pattern_add_color_stop_rgb(pattern, 1, r1, g1, b1);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_set_source(cr, pattern);
  cairo_fill(cr);
  cairo_pattern_destroy(pattern);
}

using SkinButtonArt::RoundedRect;

bool Background(const char* name, double tint, std::vector<Picture>* out) {
  Picture p{name, {}};
  bool ok = Render(575, 340, [tint](cairo_t* cr, int w, int h) {
    Gradient(cr, w, h, 0.10, 0.12 + tint, 0.20, 0.02, 0.03, 0.08);
    cairo_set_source_rgba(cr, 0.8, 0.7, 0.3, 0.6);
    cairo_set_line_width(cr, 3);
    RoundedRect(cr, 6, 6, w - 12, h - 12, 14);
    cairo_stroke(cr);
  }, &p.png);
  out->push_back(std::move(p));
  return ok;
}

// The bar's track in both pictures: the progress window fills the full picture from 13 px in to 11 px
// before its right edge (its insets), so the track's rounded right end stops there and a full bar
// reaches it; on the left the rounded end lies within the inset, the part of the fill always shown.
constexpr double kBarTrackLeft = 5.0, kBarRightInset = 11.0, kBarRadius = 8.0;

bool Bar(const char* name, bool filled, std::vector<Picture>* out) {
  Picture p{name, {}};
  bool ok = Render(400, 18, [filled](cairo_t* cr, int w, int h) {
    RoundedRect(cr, kBarTrackLeft + 0.5, 0.5, w - kBarRightInset - kBarTrackLeft - 1, h - 1, kBarRadius);
    if (filled)
      cairo_set_source_rgb(cr, 0.85, 0.62, 0.12);
    else
      cairo_set_source_rgb(cr, 0.18, 0.18, 0.22);
    cairo_fill(cr);
  }, &p.png);
  out->push_back(std::move(p));
  return ok;
}

// The four states of a button with its label, as "<prefix><base><state>".
bool Button(const SkinButtonArt::Style& style, const std::string& prefix, const std::string& label,
            std::vector<Picture>* out) {
  bool ok = true;
  for (const SkinButtonArt::State& state : SkinButtonArt::kStates) {
    Picture p{prefix + style.base + state.suffix, {}};
    ok = Render(SkinButtonArt::kWidth, SkinButtonArt::kHeight,
                [&](cairo_t* cr, int, int) { SkinButtonArt::Draw(cr, style, state, label); }, &p.png) &&
         ok;
    out->push_back(std::move(p));
  }
  return ok;
}

// The labels of a locale's table: "<key> <text>" lines inside its root element (the five XML entities
// decoded). Empty when the file cannot be read.
std::map<std::string, std::string> ReadLabels(const std::string& path) {
  std::map<std::string, std::string> labels;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return labels;
  char line[4096];
  while (fgets(line, sizeof line, file) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t space = text.find_first_of(" \t");
    if (text.empty() || text[0] == '<' || space == std::string::npos) continue;
    std::string value = text.substr(text.find_first_not_of(" \t", space));
    for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
      for (size_t at = value.find(entity); at != std::string::npos; at = value.find(entity, at + 1))
        value.replace(at, entity.size(), character);
    }
    labels[text.substr(0, space)] = value;
  }
  fclose(file);
  return labels;
}

// Every button in every locale of the resources folder ("<folder>/<locale>/Localization.xml"), and at
// the root in the default locale's words.
bool Buttons(const std::string& resources, std::vector<Picture>* out) {
  std::vector<std::string> locales;
  if (DIR* dir = opendir(resources.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() == 4 && access((resources + "/" + name + "/Localization.xml").c_str(), R_OK) == 0)
        locales.push_back(name);
    }
    closedir(dir);
  }
  std::sort(locales.begin(), locales.end());
  if (std::find(locales.begin(), locales.end(), "enUS") == locales.end()) {
    fprintf(stderr, "make_skin: %s has no enUS/Localization.xml\n", resources.c_str());
    return false;
  }
  bool ok = true;
  for (const std::string& locale : locales) {
    const std::map<std::string, std::string> labels = ReadLabels(resources + "/" + locale + "/Localization.xml");
    for (const SkinButtonArt::Style& style : SkinButtonArt::kButtons) {
      auto label = labels.find(style.labelKey);
      if (label == labels.end()) {
        fprintf(stderr, "make_skin: %s/%s has no text for \"%s\"\n", resources.c_str(), locale.c_str(), style.labelKey);
        return false;
      }
      ok = Button(style, locale + "/", label->second, out) && ok;
      if (locale == "enUS") ok = Button(style, "", label->second, out) && ok;
    }
  }
  // The plain face holds no words: one set at the root serves every locale.
  return Button(SkinButtonArt::kPlainFace, "", "", out) && ok;
}

bool Icon(const char* name, double r, double g, double b, std::vector<Picture>* out) {
  Picture p{name, {}};
  bool ok = Render(32, 32, [&](cairo_t* cr, int, int) {
    cairo_arc(cr, 16, 16, 14, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 14, 7, 4, 12);
    cairo_rectangle(cr, 14, 22, 4, 4);
    cairo_fill(cr);
  }, &p.png);
  out->push_back(std::move(p));
  return ok;
}

bool WriteArchive(const std::string& path, const std::vector<Picture>& pictures) {
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr)) return false;
  bool ok = true;
  for (const Picture& p : pictures) {
    IOUnit* unit = nullptr;
    if (!SFileCreateFile(archive, p.name.c_str(), static_cast<uint32_t>(p.png.size()), System_Vekka::kFileCompress, &unit)) {
      ok = false;
      break;
    }
    ok = SFileWriteFile(unit, p.png.data(), static_cast<uint32_t>(p.png.size()));
    IOUnit::Release(unit);
    if (!ok) break;
  }
  return SFileCloseArchive(archive) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_skin <archive path> <resources folder with <locale>/Localization.xml>\n");
    return 2;
  }
  std::vector<SkinButtonArt::Style> faces(std::begin(SkinButtonArt::kButtons), std::end(SkinButtonArt::kButtons));
  faces.push_back(SkinButtonArt::kPlainFace);  // its label is the button's own text, in the same colours
  for (const SkinButtonArt::Style& style : faces) {
    for (const SkinButtonArt::State& state : SkinButtonArt::kStates) {
      if (std::string(state.suffix) != "_disabled.png" && SkinButtonArt::LabelContrast(style, state) < 4.5) {
        fprintf(stderr, "make_skin: the label of %s%s is too faint\n", style.base, state.suffix);
        return 1;
      }
    }
  }
  std::vector<Picture> pictures;
  bool ok = Background("main_backgnd.png", 0.0, &pictures) && Background("main_backgnd_patchnote.png", 0.05, &pictures) &&
            Background("pref_backgnd.png", 0.1, &pictures) && Bar("progressbar.png", true, &pictures) &&
            Bar("progressbar_empty.png", false, &pictures) && Buttons(argv[2], &pictures) &&
            Icon("Error.png", 0.8, 0.1, 0.1, &pictures) && Icon("Warning.png", 0.9, 0.7, 0.1, &pictures) &&
            Icon("Message.png", 0.2, 0.4, 0.8, &pictures) && Icon("Icon.png", 0.85, 0.62, 0.12, &pictures);
  if (!ok) {
    fprintf(stderr, "make_skin: a picture could not be drawn\n");
    return 1;
  }
  // The window backgrounds of the default locale.
  const size_t roots = pictures.size();
  for (size_t i = 0; i < roots; ++i)
    if (pictures[i].name.find("backgnd") != std::string::npos) pictures.push_back({"enUS/" + pictures[i].name, pictures[i].png});
  const std::string path = argv[1];
  const std::string temporary = path + ".new";
  unlink(temporary.c_str());
  if (!WriteArchive(temporary, pictures) || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    fprintf(stderr, "make_skin: %s could not be written\n", path.c_str());
    return 1;
  }
  return 0;
}
