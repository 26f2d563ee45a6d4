// FolderValidator: whether a folder chosen in a path sheet may be installed into, given the space the
// install needs and the product's install-location rule. The result is a code with a localised message
// for it; the sheets allow only a folder whose result is 0 to be confirmed.
#pragma once

#include <cstdint>
#include <string>

class FolderValidator {
 public:
  enum Result : int32_t {
    kValid = 0,
    kInvalidCharacters = 1,     // the path holds a ';' or a '#'
    kNotEnoughSpace = 2,
    kMustExist = 3,             // the rule asks for an existing folder and there is none
    kMustNotExist = 4,          // the rule asks for a new folder and the folder exists
    kInsideOriginalInstall = 5,
    kNotWritable = 7,           // the nearest existing folder cannot be written to
    kFileSystemRoot = 8,        // the top of the file system
    kHomeFolder = 9,            // the user's home folder itself
    kSystemFolder = 10,         // in or below one of the system's own folders
    kUntrustedFolder = 11,      // it, or a folder on the way to it, belongs to another user or others may
                                // write it (FolderRefusal), or it is reached through another user's link
  };

  // Runs CheckFolder, keeps its result and returns it.
  int Validate(const char* path, uint64_t requiredBytes, int rule);
  bool IsValid() const { return result_ == kValid; }
  int GetResult() const { return result_; }
  // The localised message of the result kept, naming the folder refused for kUntrustedFolder.
  std::string GetMessage() const;
  // The localised message of a code; empty for 0 and for codes without a message (kUntrustedFolder
  // names its folder: UntrustedFolderMessage).
  static std::string GetResultMessage(int code);
  // *refused (may be null) names the folder and why for kUntrustedFolder.
  static int CheckFolder(const char* path, uint64_t requiredBytes, int rule, std::string* refused = nullptr);
  // The message of a folder that a run refuses before it writes anything (refused as
  // RefusedFolderOnTheWay gives it): "The folder "<path>" belongs to another user (user N), so the
  // install does not write in it."
  static std::string UntrustedFolderMessage(const std::string& refused);
  // The refusal of a place that never holds an install (the top of the file system, the home folder
  // itself, the system's folders), kValid for any other; the path in installer or native form.
  static int CheckPlace(const char* path);

 private:
  int32_t result_ = kValid;
  std::string refused_;
};
