// Writes streamed files the way download servers hold them: the transport layout (B-byte blocks, each
// followed by the 32 hex digits of its MD5, cut into parts of P + 32 * (P / B) stored bytes named
// "<name>.0", "<name>.1", ...), and version-2 manifests that name them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Kestrune/Sys/Hash.h"

namespace StreamingTest {

inline std::string HexMD5(const std::string& data) {
  uint8_t digest[16];
  Kestrune::Hash::MD5(digest, data.data(), static_cast<uint32_t>(data.size()));
  char text[33];
  for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return std::string(text, 32);
}

// The stored bytes of data in blocks of B with their digests.
inline std::string TransportStream(const std::string& data, size_t B) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += B) {
    const std::string block = data.substr(at, B);
    out += block + HexMD5(block);
  }
  return out;
}

// The part files of data (P a multiple of B).
inline std::vector<std::string> TransportParts(const std::string& data, size_t B, size_t P) {
  const std::string stored = TransportStream(data, B);
  const size_t Q = P + 32 * (P / B);
  std::vector<std::string> parts;
  for (size_t at = 0; at < stored.size(); at += Q) parts.push_back(stored.substr(at, Q));
  return parts;
}

struct ManifestFile {
  std::string id;    // the file identifier, relative to the manifest's folder
  std::string name;  // the name on the servers
  int64_t size;
  std::string transport;  // empty: stored plainly
};

struct ManifestTransport {
  std::string id;
  int32_t md5size;
  int32_t splitsize;
};

// A version-2 manifest with one server, one server path and the listed files and transports.
inline std::string VersionTwoManifest(const std::string& serverLocation, const std::string& serverPath,
                                      const std::vector<ManifestFile>& files,
                                      const std::vector<ManifestTransport>& transports = {}) {
  std::string m = "version=2\r\nserver=s1\r\n\tlocation=" + serverLocation + "\r\n\tmaxretry=2\r\n";
  m += "serverpath=sp\r\n\tpath=" + serverPath + "\r\n";
  for (const ManifestTransport& t : transports)
    m += "transport=" + t.id + "\r\n\tmd5size=" + std::to_string(t.md5size) + "\r\n\tsplitsize=" +
         std::to_string(t.splitsize) + "\r\n";
  for (const ManifestFile& f : files) {
    m += "file=" + f.id + "\r\n\tname=" + f.name + "\r\n\tsize=" + std::to_string(f.size) + "\r\n\tpath=sp\r\n";
    if (!f.transport.empty()) m += "\ttransportitem=" + f.transport + "\r\n";
  }
  return m;
}

}  // namespace StreamingTest
