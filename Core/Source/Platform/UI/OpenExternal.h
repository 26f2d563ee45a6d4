// Handing an address to the desktop: the user's default handler for it opens it (a browser, a mail
// program), through GIO. Only addresses whose scheme is http, https, ftp or mailto leave the
// installer; every other address (file:, a program's own scheme, a relative or damaged address) is
// refused, since a page or a message could otherwise make the desktop open or run a local file.
#pragma once

#include <string>

namespace Kestrune::UI {

// True when the address is absolute with the scheme http, https, ftp or mailto (any letter case).
bool IsExternalAddressAllowed(const std::string& address);

// Hands an allowed address to the default handler; false when the address is refused or no handler
// could be started. Main thread.
bool OpenExternal(const std::string& address);

// Replaces the default handler for tests (null restores it); returns the one before. Only allowed
// addresses reach it.
using ExternalOpener = bool (*)(const std::string& address);
ExternalOpener SetExternalOpenerForTesting(ExternalOpener opener);

}  // namespace Kestrune::UI
