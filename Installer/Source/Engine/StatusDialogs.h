// The one way the engine shows statuses to the user: the front end's error sheet with one or two
// buttons, or, in unattended runs (the option "errors" names a file), the message log, to which each
// call appends one block and whose caller's preset answer is returned at once.
//
// A block of the message log, each line ending in CR LF: an empty line, "====  Message Log <time>  ===="
// (the C library's ctime text), one "<kind>: <message>" line per status (the kind seven characters wide:
// "SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL") and "CLICKED: <button>" naming the preset
// button. The file is opened for appending (created when missing, never emptied), and blocks from
// several threads are written one at a time, each in one piece. A link, a FIFO or anything else but a
// regular file of the running user or root that others may not write gets no block, and a line on the
// standard error instead.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "Status/InstallerStatus.h"

// Shows the statuses and returns the answer: 1 for the first button, 2 for the second or a cancelled
// sheet; in message-log mode the preset answer (1 names the first button, any other value the second).
// In sheet mode a single cancelled status without a message and without a second button passes
// silently (answer 1). A sheet still open for another caller is closed first (its caller gets 2).
int ShowStatusMessages(const std::vector<InstallerStatus>& statuses, const char* title, const char* firstButton,
                       const char* secondButton, int presetAnswer);
// ShowStatusMessages with a list holding a copy of the one status.
int ShowStatus(const InstallerStatus& status, const char* title, const char* firstButton, const char* secondButton,
               int presetAnswer);
// Closes an open error sheet as if it had been cancelled, and waits until it has closed.
void CancelStatusMessages();

// Holds the message log's folder open (the command line names the log) so that a fatal end adds its
// reason there, as it writes it on the standard error; call again when the option changes.
void PrepareFatalMessageLog();

// The kind label of a status code in the message log ("?" padded for codes outside 0 to 4).
const char* MessageLogKind(int32_t code);
// The block that one call appends to the message log, with the time text given.
std::string FormatMessageLogBlock(const std::vector<InstallerStatus>& statuses, const char* timeText,
                                  const char* clickedButton);

// Where the message log's time comes from (tests); null restores the C library's clock.
using MessageLogClock = time_t (*)();
void SetMessageLogClockForTesting(MessageLogClock clock);
