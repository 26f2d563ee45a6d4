// The public key against which archives' strong signatures are checked is a setting of the archive
// library whose default is the project's built-in key. A product that signs its archives with a key
// of its own ships the public half in its bundle's resources, in "ArchiveSignatureKey.txt"; start-up
// reads it from there.
//
// The file holds the key as the file list writes a key: the modulus, '/', the exponent, each as
// hexadecimal digits, two per byte, least significant byte first (a third '/' field is allowed and
// not read). Blanks and line ends around the text are ignored.
#pragma once

#include <string>

#include "Status/InstallerStatus.h"

inline constexpr const char* kSignatureKeyFileName = "ArchiveSignatureKey.txt";

// Reads the key file in the folder (installer or native form, with a trailing separator) when there is
// one and makes its key the built-in key. Success, with the default key kept, when there is no file;
// an error naming the file when it is there but holds no usable key (the setting is then unchanged).
InstallerStatus LoadSignatureKeyFile(const std::string& resourcesFolder);
