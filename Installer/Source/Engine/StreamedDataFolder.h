// The folder that holds a streamed install's local copies of its streamed files: one per install
// medium, kept when a run is killed so that the next start of the same medium takes up what it fetched.
#pragma once

#include <string>

// The streamed data folder of the medium at sourcePath in installer form with a trailing '\\': below
// the user's own folder of temporary data folders, named by a digest of the medium's path, made 0700
// and held locked for the process's life. Removes the folders of other media that no running process
// holds. Empty when it cannot be made or another running process holds it (the caller then uses the
// run's temporary data folder). Later calls return the same folder.
const std::string& GetStreamedDataFolder(const std::string& sourcePath);
// Replaces the folder that GetStreamedDataFolder returns (tests; installer form with a trailing '\\',
// empty: none, the run's temporary data folder then holds the copies).
void SetStreamedDataFolderForTesting(const std::string& folder);
// Has the process's end remove the streamed data folder (RemoveStreamedDataFolderIfAsked, called by
// DeletePathsRegisteredAtExit) through the descriptor of the folder that holds it: a run that ends,
// not one that is killed, leaves no local copy of a streamed file.
void RemoveStreamedDataFolderAtExit();
void RemoveStreamedDataFolderIfAsked();
// A stopped run keeps what it downloaded for the next start of the same medium, which checks it and
// fetches only the rest: the folder is no longer removed at the process's end. The bytes its files
// take on the disk (0 when there is no such folder or it holds nothing, and nothing is kept then).
uint64_t KeepStreamedDataFolder();
// The folder as messages show it (native form, no trailing separator); empty when there is none.
std::string StreamedDataFolderForMessages();
