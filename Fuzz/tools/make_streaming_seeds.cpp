// Writes the seeds of fuzz_partial_trailer and fuzz_http_response into the two folders given as
// arguments: partial files written by the partial-file store itself (each prefixed with the size and
// version the fuzz target reads first), and the raw answers the tests' fault server sends. With five
// more folders it also writes the seeds of the manifest readers (version 2, version 1, source,
// transport) and of fuzz_verify_md5_blocks (a two-byte block size, then a body in the transport
// layout), made with the tests' layout writer.
// Built with the fuzz targets.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Kestrune/Streaming/PartialFile.h"

namespace {

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A partial file of `size` bytes with the listed blocks written, as the store leaves it.
std::string PartialImage(uint32_t size, uint8_t version, std::initializer_list<uint32_t> blocks) {
  const std::string path = "/tmp/make_streaming_seeds." + std::to_string(getpid());
  unlink(path.c_str());
  auto* store = Kestrune::Storage::OpenStorageFile(nullptr, path.c_str(), size, version);
  if (!store) return {};
  const std::string data(size, 'd');
  for (uint32_t b : blocks) {
    const uint32_t at = b * store->GetBlockSize();
    const uint32_t n = std::min(store->GetBlockSize(), size - at);
    store->WriteBlocks(data.data() + at, at, n);
  }
  delete store;
  std::string image = Read(path);
  unlink(path.c_str());
  std::string prefix;
  prefix.push_back(static_cast<char>(size & 0xFF));
  prefix.push_back(static_cast<char>((size >> 8) & 0xFF));
  prefix.push_back(static_cast<char>((size >> 16) & 0xFF));
  prefix.push_back(static_cast<char>(version));
  return prefix + image;
}

}  // namespace

void WriteReaderSeeds(char** folders) {
  using StreamingTest::VersionTwoManifest;
  const std::string v2 = folders[0], v1 = folders[1], source = folders[2], transport = folders[3], md5 = folders[4];
  Write(v2 + "/two_files", VersionTwoManifest("http://127.0.0.1:8080/", "data/",
                                              {{"game.bin", "game.bin", 200000, "tr"}, {"folder", "folder", 0, ""}},
                                              {{"tr", 4096, 65536}}));
  Write(v2 + "/mfil", "version=2\r\nserver=s1\r\n\tlocation=http://127.0.0.1:8080/\r\nmanifest_partial=x-1-2.mfil");
  Write(v2 + "/switch_to_v1", "version=1\r\nisTrial=1\r\na.bin;10;1;0\r\n");
  Write(v2 + "/timeslots", "version=2\r\ntimeslot=t\r\nstarttime=8:00\r\nendtime=12:00\r\nusage=50\r\n"
                           "server=s\r\nlocation=http://h/\r\ntimeslotid=t\r\nparameter=bgpreloadsleep\r\nvalue=5\r\n");
  Write(v1 + "/files", "version=1\r\nsource=http://h/base/\r\nbgpreloadsleep=10\r\nd;0;\r\nf.bin;1024;3;0\r\ng;5;7\r\n");
  Write(source + "/lines", "version=1\r\nsource=http://h/base/\r\nsp;http://other/p/q\r\nbad;ftp://x/y\r\n");
  Write(transport + "/lines", "version=1\r\nf.bin;4096;65536;\r\ng.bin;16;64\r\n");
  const std::string data(5000, 'q');
  for (const int32_t B : {64, 1000, 4096}) {
    std::string seed;
    seed.push_back(static_cast<char>(B & 0xFF));
    seed.push_back(static_cast<char>(B >> 8));
    Write(md5 + "/blocks_" + std::to_string(B), seed + StreamingTest::TransportStream(data, B));
  }
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 8) return 2;
  if (argc == 8) WriteReaderSeeds(argv + 3);
  const std::string partial = argv[1], response = argv[2];
  Write(partial + "/empty_store", PartialImage(0, 1, {}));
  Write(partial + "/three_blocks_two_written", PartialImage(2 * 16384 + 100, 3, {0, 2}));
  Write(partial + "/complete", PartialImage(16384, 2, {0}));
  Write(partial + "/nothing_written", PartialImage(5000, 7, {}));

  using StreamingTest::HttpResponse;
  Write(response + "/ok", HttpResponse(200, "body", "Last-Modified: Sat, 19 Dec 2026 08:00:00 GMT\r\n"));
  Write(response + "/partial", HttpResponse(206, "0123456789", "Content-Range: bytes 100-109/1000\r\n"));
  Write(response + "/huge_length", "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n");
  Write(response + "/redirect", HttpResponse(302, "", "Location: http://127.0.0.1:1/final\r\n"));
  Write(response + "/not_http", "SSH-2.0-nothing like http\r\n\r\n");
  return 0;
}
