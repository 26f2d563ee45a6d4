// Test helper for the launch tests: records its command line and, when asked, stays alive until told.
//   KESTRUNE_ARGV_RECORD  file that receives the command line, each argument followed by a NUL
//   KESTRUNE_ARGV_HOLD    a FIFO: the helper reads it until end of file before it exits
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kestrune/Sys/Launch.h"

int main() {
  Kestrune::System::CommandLine commandLine;
  if (const char* record = getenv("KESTRUNE_ARGV_RECORD")) {
    std::string partial = std::string(record) + ".partial";
    FILE* file = fopen(partial.c_str(), "we");
    if (!file) return 2;
    for (int i = 0; i < commandLine.argc(); ++i) fwrite(commandLine.argv[i], 1, strlen(commandLine.argv[i]) + 1, file);
    if (fclose(file) != 0 || rename(partial.c_str(), record) != 0) return 2;
  }
  if (const char* hold = getenv("KESTRUNE_ARGV_HOLD")) {
    int fd = open(hold, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 3;
    char buffer[64];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  }
  return 0;
}
