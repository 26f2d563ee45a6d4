// Addresses handed to the desktop: only http, https, ftp and mailto reach the default handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/UI/OpenExternal.h"

using namespace Kestrune::UI;

namespace {

std::vector<std::string>& Opened() {
  static std::vector<std::string> opened;
  return opened;
}
bool Record(const std::string& address) {
  Opened().push_back(address);
  return true;
}

TEST(OpenExternal, OnlyWebAndMailAddressesLeaveTheInstaller) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"http://example.test/notes", true},
      {"HTTPS://example.test/", true},
      {"ftp://files.example.test/a.zip", true},
      {"mailto:support@example.test", true},
      {"file:///etc/passwd", false},
      {"FILE:///home/u/run.sh", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ssh://host", false},
      {"steam://run/1", false},
      {"/usr/bin/xterm", false},
      {"relative/page.html", false},
      {"http:/nohost", false},
      {"http://", false},
      {"http:///path", false},
      {"mailto:", false},
      {"ht tp://example.test", false},
      {"1http://example.test", false},
      {"http://example.test/\nfile:///x", false},
      {"", false},
  };
  ExternalOpener previous = SetExternalOpenerForTesting(&Record);
  for (const Case& c : cases) {
    Opened().clear();
    EXPECT_EQ(IsExternalAddressAllowed(c.address), c.allowed) << c.address;
    EXPECT_EQ(OpenExternal(c.address), c.allowed) << c.address;
    EXPECT_EQ(Opened().size(), c.allowed ? 1u : 0u) << c.address;
  }
  SetExternalOpenerForTesting(previous);
}

}  // namespace
