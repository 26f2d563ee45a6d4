// Who runs the X server a display name names, found without the X library: the server's socket is
// connected to as the X library would connect (for ":<n>" or "unix:<n>" the abstract socket
// "/tmp/.X11-unix/X<n>" first, then the socket file of that name; for "127.0.0.1:<n>" TCP port
// 6000 + n) and the user at its other end is read from the kernel (SO_PEERCRED, or the TCP tables).
// Nothing is sent: the server sees a connection that ends at once, and no client of its own.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::Platform {

// The user id of the process that serves the display ("[host]:<n>[.<screen>]"); false when the name
// cannot be parsed, names a host other than this machine's loopback address, or nobody serves it.
bool FindXServerOwner(const std::string& display, uint32_t* uid);

}  // namespace Kestrune::Platform
