// The hosts of the five usage-report endpoints are settings whose default is empty, so that a stock
// build sends no report. A product that collects reports ships them in its bundle's resources, in
// "UsageReportEndpoints.txt"; start-up reads them from there, as it reads the signature key.
//
// The file holds one endpoint a line: the locale group's number (1 to 5), blanks, and the host as a name
// or an IPv4 address, or an IPv6 address in brackets, optionally followed by ':' and a port (3724 when
// none is given). Empty lines and lines that begin with '#' are skipped; blanks around a line are
// ignored. A group not named keeps no host, and sends nothing.
#pragma once

#include <string>

#include "Status/InstallerStatus.h"

inline constexpr const char* kReportEndpointsFileName = "UsageReportEndpoints.txt";

// Reads the endpoints file in the folder (installer or native form, with a trailing separator) when there
// is one and sets the groups' hosts from it. Success, with no host set, when there is no file; an error
// naming the file when it is there but a line is not an endpoint (no host is set then).
InstallerStatus LoadReportEndpointsFile(const std::string& resourcesFolder);
