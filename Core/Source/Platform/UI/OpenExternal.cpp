/*
 * Checks an address by its scheme and characters, then passes it to one opener function.
 * OpenExternal is the path for both the desktop's handler and a test's replacement, so the check
 * comes before either one. The replacement is held in one atomic pointer, where null means the
 * desktop's handler.
 */
#include "Platform/UI/OpenExternal.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Platform/StandardError.h"

namespace Kestrune::UI {

namespace {

std::atomic<ExternalOpener> gOpener{nullptr};

bool OpenWithDefaultHandler(const std::string& address) {
  // The browser would run as root, on what a medium's page named: a root run opens nothing.
  if (geteuid() == 0) {
    Kestrune::Platform::PrintStandardError("installer: running as root, \"%s\" is not opened in a browser\n",
                                           address.c_str());
    return false;
  }
  GError* error = nullptr;
  // GIO's error text is dropped; the caller learns only that the launch failed.
  const gboolean ok = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return ok != FALSE;
}

}  // namespace

bool IsExternalAddressAllowed(const std::string& address) {
  // The scheme as RFC 3986 spells it: a letter, then letters, digits, '+', '-' or '.', up to ':'.
  const size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const char c = address[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter, so "3d:x" and "/a:b" are refused at i = 0.
    if (!letter && (i == 0 || !other)) return false;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (memchr(address.data(), '\0', address.size()) != nullptr) return false;
  // The cast keeps UTF-8 bytes from 0x80 up from counting as negative where char is signed.
  for (const char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (scheme == "mailto") return address.size() > colon + 1;
  if (scheme != "http" && scheme != "https" && scheme != "ftp") return false;
  // A host is required: "scheme://host...".
  return address.compare(colon + 1, 2, "//") == 0 && address.size() > colon + 3 && address[colon + 3] != '/';
}

bool OpenExternal(const std::string& address) {
  if (!IsExternalAddressAllowed(address)) return false;
  // Loaded once, so the null test and the call use the same pointer.
  const ExternalOpener opener = gOpener.load(std::memory_order_acquire);
  return opener != nullptr ? opener(address) : OpenWithDefaultHandler(address);
}

ExternalOpener SetExternalOpenerForTesting(ExternalOpener opener) {
  return gOpener.exchange(opener, std::memory_order_acq_rel);
}

}  // namespace Kestrune::UI
