// Why a read of a file failed, for the messages that name it: the file with its folder and the
// system's reason, as the calling thread's error chain tells it.
#pragma once

#include <string>

// Clears the calling thread's error chain, so that the reason found after the next failure is its own.
void ClearFileFailures();

// The reason of the calling thread's latest failure that its error chain tells: a failed read or write
// of the file layer in the system's words ("Input/output error"), or "it is shorter than its header
// says" for a file that ends before the bytes its header places (an archive cut short). Empty when
// no record tells.
std::string FileFailureReason();

// "The file "<name>" in the folder "<folder>" could not be read: <reason>." for a native path, in the
// installer's words.
std::string UnreadableFileMessage(const std::string& nativePath, const std::string& reason);

// "The file "<name>" in the folder "<folder>" could not be written: <reason>.", and the messages of a
// file or a folder that could not be created in its folder, for a native path.
std::string UnwritableFileMessage(const std::string& nativePath, const std::string& reason);
std::string UncreatableFileMessage(const std::string& nativePath, const std::string& reason);
std::string UncreatableFolderMessage(const std::string& nativePath, const std::string& reason);

// The message of an archive entry that could not be written into the archive at archivePath (native):
// "The file "<entry>" in the folder "<archive>" could not be written: <reason>." when the archive
// library refused it just now on this thread for a stored form too large for an entry; empty otherwise
// (the caller keeps its own message).
std::string TooLargeArchiveEntryMessage(const std::string& archivePath, const std::string& entryName);
