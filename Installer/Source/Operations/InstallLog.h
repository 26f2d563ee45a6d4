// InstallLog: the HTML log the user reads after an install, kept in the install folder.
//
// During a run, entries (HTML-escaped, each followed by CR LF) collect in memory: statuses of the
// phases, notes of the operations, the conflict manager and the install jobs. At the end of the
// install thread the run is written as one block at the top of the file, above the blocks of earlier
// runs, which the file carries over as long as it stays below 262,144 bytes and still starts with the
// header and ends with the footer of the templates.
//
// Install jobs add entries from worker threads: one mutex guards the whole log, so entries from
// concurrent threads are never lost or mixed within a line.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Status/InstallerStatus.h"

class InstallLog {
 public:
  // What the log needs of the rest of the installer. The default asks the installer state for the
  // install path, looks for the template files with the installer's data-file lookup (the install
  // medium's data, the installer's own folders) and takes the title from the title source.
  class Environment {
   public:
    virtual ~Environment();
    // The install folder (either separator form).
    virtual std::string GetInstallPath();
    // The path of one of the installer's data files; status above 2 when it is not found.
    virtual std::string LocateTemplate(const char* name, InstallerStatus& status);
    // The title of the run's block (HTML, written as it is).
    virtual std::string GetTitle();
  };

  // The title of a run's block; the patch compiler installs its version title when it is loaded. Without
  // one the title is empty.
  using TitleSource = std::string (*)();
  static void SetTitleSource(TitleSource source);

  // The largest earlier log that is carried over.
  static constexpr uint64_t kMaxPreviousLog = 0x3FFFF;

  InstallLog();
  InstallLog(const InstallLog&) = delete;
  InstallLog& operator=(const InstallLog&) = delete;

  // The process's log.
  static InstallLog& Get();

  // Replaces the environment (tests); null restores the default. Not owned.
  void SetEnvironment(Environment* environment);

  bool IsEmpty();
  // Empties the entries and the previous log; the templates stay loaded.
  void Clear();
  // The path of the log file ("{LogFileName}.html" of the product data in the install folder, with '/'
  // separators), or empty when the product data has no "LogFileName" or its name would leave the
  // install folder (an absolute name, a ".." component, a link on the way).
  std::string GetFileName();
  // Appends the escaped text and CR LF.
  void AddEntry(const std::string& text);
  // Adds a status's message: "{Warning}: " before a warning's, "{Error}: " before an error's; nothing
  // for an empty message.
  void AddStatus(const InstallerStatus& status);
  // Loads the templates (once per process) and takes the previous log from the file at path.
  InstallerStatus LoadTemplates(const std::string& path);
  // Writes header, this run's block, then the previous log after its header.
  InstallerStatus WriteFile(const std::string& path);
  // The previous log becomes header followed by footer.
  InstallerStatus ResetPreviousLog();

  // What the log holds now (tests).
  std::string GetEntries();

 private:
  void UseBuiltInTemplates();
  InstallerStatus ResetPreviousLogLocked();

  std::mutex mutex_;
  std::string entries_;
  bool templatesLoaded_ = false;
  std::string previous_;
  std::string header_;
  std::string entryStart_;
  std::string entryTitleEnd_;
  std::string entryEnd_;
  std::string footer_;
  Environment defaultEnvironment_;
  Environment* environment_;
};
