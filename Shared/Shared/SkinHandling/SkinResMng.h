// The skin: the archive of the installer windows' images, one folder per locale and a root folder.
// SkinResMng opens the archive once and reads its files with locale fallbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Kestrune/Vekka/SFile/SFile.h"

class SkinResMng {
 public:
  // The process's manager, made on first use and never destroyed.
  static SkinResMng* GetInstance();

  // A manager of its own (tests); it closes its archive when destroyed.
  SkinResMng() = default;
  ~SkinResMng();
  SkinResMng(const SkinResMng&) = delete;
  SkinResMng& operator=(const SkinResMng&) = delete;

  // Stores a non-empty name (cut to 1023 characters); none or an empty one stores "QVskin.vka".
  void SetArchiveName(const char* name);
  // Opens the archive once: "<folder>/<name>" when that is a file (folder null: the folder holding the
  // application bundle), else the application bundle's own path. true once open.
  bool Open(const char* folder);
  bool IsOpen() const { return opened_ != 0; }
  const char* GetArchivePath() const { return archivePath_; }

  // Reads the whole archived file name into a new buffer of the caller's (freed with FreeBuffer).
  bool ReadFile(const char* name, void** buffer, uint32_t* size);
  static void FreeBuffer(void* buffer);

  // Reads name for the locale (0: the skin locale, whose 0 stands for "enUS"): "<locale>/<name>",
  // then for "enGB", "enTW" and "enCN" the folder of the locale they stand in for, then "<name>" at
  // the root. An empty file counts as missing. null when nothing was found.
  void* LoadLocalizedFile(const char* name, uint32_t locale, uint32_t* size);

  // The process-wide skin locale, four characters packed with the first one in the top byte. Stores
  // the code (none or a code of other than four characters: "enUS") and returns the previous one.
  // The engine thread sets it while the main thread reads with it, so it is atomic.
  static uint32_t SetLocale(const char* code);
  static uint32_t GetLocale();
  static std::string LocaleToString(uint32_t code);
  static uint32_t LocaleFromString(const char* code);  // 0 unless exactly four characters

 private:
  static constexpr size_t kTextSize = 1024;

  char archivePath_[kTextSize] = {};
  char archiveName_[kTextSize] = {};
  uint8_t opened_ = 0;
  ArchiveHandle archive_ = 0;

  static std::atomic<uint32_t> locale_;
};

// Skin files as data: a copy of LoadLocalizedFile (name, 0) in a string; false when missing.
bool SkinLoadData(const char* name, std::string* out);
