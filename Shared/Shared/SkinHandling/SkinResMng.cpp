/*
 * Finds and opens the skin archive, then serves files from it, preferring the copy in the current
 * locale's folder. Open must succeed before reads can, since ReadFile refuses until opened_ is
 * set. SkinLoadData goes through the shared instance and LoadLocalizedFile, which tries several
 * paths with ReadFile, and copies the buffer into a string. The locale is shared by all instances
 * and is atomic, while the archive state belongs to one instance and has no lock.
 */
#include "Shared/SkinHandling/SkinResMng.h"

#include <cstdio>
#include <cstring>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace {

constexpr char kDefaultArchiveName[] = "QVskin.vka";
constexpr uint32_t kEnUS = 0x656E5553;  // "enUS"

// Cuts text to size - 1 characters and terminates it. size must be at least 1, because size - 1
// would wrap around at 0.
void CopyBounded(char* dest, size_t size, const char* text) {
  size_t length = strnlen(text, size - 1);
  memcpy(dest, text, length);
  dest[length] = '\0';
}

// The real locale a pseudo-locale's files are kept under, 0 for none.
uint32_t FallbackLocale(uint32_t locale) {
  switch (locale) {
    case 0x656E4742:  // "enGB"
      return kEnUS;
    case 0x656E5457:  // "enTW"
      return 0x7A685457;  // "zhTW"
    case 0x656E434E:  // "enCN"
      return 0x7A68434E;  // "zhCN"
    default:
      return 0;
  }
}

}  // namespace

std::atomic<uint32_t> SkinResMng::locale_{0};

SkinResMng* SkinResMng::GetInstance() {
  // Held by pointer and not deleted, so the destructor does not close this instance's archive at
  // exit.
  static SkinResMng* const instance = new SkinResMng;
  return instance;
}

SkinResMng::~SkinResMng() {
  if (archive_) SFileCloseArchive(archive_);
}

void SkinResMng::SetArchiveName(const char* name) {
  CopyBounded(archiveName_, sizeof(archiveName_), name && *name ? name : kDefaultArchiveName);
}

bool SkinResMng::Open(const char* folder) {
  if (opened_) return true;
  if (archiveName_[0] == '\0') SetArchiveName(nullptr);
  char directory[kTextSize] = {};
  if (folder)
    CopyBounded(directory, sizeof(directory), folder);
  else if (!Kestrune::System::GetBundleDirectory(directory, sizeof(directory)))
    directory[0] = '\0';
  char joined[kTextSize] = {};
  Kestrune::File::JoinPath(joined, sizeof(joined), directory, archiveName_);
  if (Kestrune::File::IsFile(joined)) {
    CopyBounded(archivePath_, sizeof(archivePath_), joined);
  } else if (!Kestrune::System::GetBundlePath(archivePath_, sizeof(archivePath_))) {
    archivePath_[0] = '\0';
    return false;
  }
  // opened_ stays 0 when opening fails, so a later Open searches again, while archivePath_ keeps
  // the path that was tried.
  if (SFileOpenArchive(archivePath_, 0, 0, &archive_)) opened_ = 1;
  return opened_ != 0;
}

bool SkinResMng::ReadFile(const char* name, void** buffer, uint32_t* size) {
  *buffer = nullptr;
  if (size) *size = 0;
  if (!opened_ || !name) return false;
  return SFileLoadFile(archive_, name, buffer, size, 0, 0);
}

void SkinResMng::FreeBuffer(void* buffer) {
  if (buffer) Kestrune::Memory::FreeChecked(buffer);
}

void* SkinResMng::LoadLocalizedFile(const char* name, uint32_t locale, uint32_t* size) {
  if (size) *size = 0;
  if (!name) return nullptr;
  if (locale == 0) locale = GetLocale();
  if (locale == 0) locale = kEnUS;
  char path[1023];
  void* buffer = nullptr;
  uint32_t length = 0;
  auto readAt = [&](uint32_t code) {
    int n = snprintf(path, sizeof(path), "%s/%s", LocaleToString(code).c_str(), name);
    // A path cut short by snprintf counts as not found, so a truncated name is never looked up.
    return n >= 0 && static_cast<size_t>(n) < sizeof(path) && ReadFile(path, &buffer, &length);
  };
  bool found = readAt(locale);
  if (!found) {
    uint32_t fallback = FallbackLocale(locale);
    if (fallback) found = readAt(fallback);
  }
  if (!found) found = ReadFile(name, &buffer, &length);
  if (!found) return nullptr;
  if (length == 0) {
    // The caller only gets null here and could not free the buffer itself.
    FreeBuffer(buffer);
    return nullptr;
  }
  if (size) *size = length;
  return buffer;
}

uint32_t SkinResMng::LocaleFromString(const char* code) {
  // The limit of 5 is enough to tell a four-character code from a longer one without scanning the
  // whole string.
  if (!code || strnlen(code, 5) != 4) return 0;
  uint32_t value = 0;
  // "enUS" builds up as 0x65, 0x656E, 0x656E55, 0x656E5553. The cast to uint8_t keeps a character
  // above 0x7F from sign-extending over the bytes already packed.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(code[i]);
  return value;
}

uint32_t SkinResMng::SetLocale(const char* code) {
  uint32_t value = LocaleFromString(code);
  // The exchange stores and fetches in one step, so no other thread's change can fall between
  // them. The first call returns the initial 0.
  return locale_.exchange(value ? value : kEnUS);
}

uint32_t SkinResMng::GetLocale() { return locale_.load(); }

std::string SkinResMng::LocaleToString(uint32_t code) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

bool SkinLoadData(const char* name, std::string* out) {
  uint32_t size = 0;
  void* buffer = SkinResMng::GetInstance()->LoadLocalizedFile(name, 0, &size);
  if (!buffer) return false;
  // The explicit size keeps zero bytes inside binary data, and the copy must be made before the
  // buffer is freed.
  out->assign(static_cast<const char*>(buffer), size);
  SkinResMng::FreeBuffer(buffer);
  return true;
}
