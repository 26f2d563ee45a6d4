// Archives for the find-and-read tests: images from the test builder written to files in a temporary
// folder and opened with SFileOpenArchive.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "ArchiveImageBuilder.h"
#include "SectorImageBuilder.h"

namespace SFileTest {

using VekkaTest::Bytes;

// Runs body in a forked child and answers its exit status (-1 when it did not exit). Limits and
// layers set there stay there.
template <typename Body>
int InChild(Body body) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(body());
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Lowers the soft file-size limit (the hard one stays, so it can be raised again) and ignores the
// signal a write past it raises, so that the write fails instead.
inline void LimitFileSize(uint64_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  setrlimit(RLIMIT_FSIZE, &limit);
}
inline void LiftFileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_FSIZE, &limit);
}

inline Bytes Pattern(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>((x >> 16) & 0x3F);  // compressible but not uniform
  }
  return out;
}

// A file stored in compressed sectors (4096-byte sectors: builder shift 3).
inline VekkaTest::FileSpec SectorFile(const std::string& name, const Bytes& data, VekkaTest::SectorLayout layout = {}) {
  VekkaTest::FileSpec spec;
  spec.name = name;
  spec.fileSize = data.size();
  spec.flags = VekkaTest::SectorFlags(layout) | System_Vekka::kFileExists;
  spec.encode = [data, layout, name](const VekkaTest::FileSpec&, uint64_t position) {
    return VekkaTest::EncodeSectors(data, layout, name, position);
  };
  return spec;
}

// Counts the records of category 4 on the calling thread's chain.
inline size_t ArchiveRecordCount() {
  std::vector<Kestrune::File::ErrorRecord*> found;
  Kestrune::File::FindErrorsByCategory(Kestrune::File::GetErrorChain(), Kestrune::File::kCategoryArchive, &found);
  return found.size();
}

inline std::string NewestText() {
  Kestrune::File::ErrorRecord* head = Kestrune::File::GetErrorChain();
  return head && head->text ? head->text : "";
}

class ArchiveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sfile-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Kestrune::File::SetErrorChain(nullptr);
  }
  void TearDown() override {
    for (ArchiveHandle h : open_) SFileCloseArchive(h);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    Kestrune::File::SetErrorChain(nullptr);
  }

  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    return path;
  }

  ArchiveHandle Open(const std::string& name, VekkaTest::ArchiveImageBuilder& builder, int32_t priority,
                     uint32_t flags = 0) {
    const std::string path = WriteFile(name, builder.Build());
    ArchiveHandle h = 0;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, flags, &h)) << path;
    if (h) open_.push_back(h);
    return h;
  }

  void Close(ArchiveHandle h) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == h) {
        open_.erase(it);
        break;
      }
    }
    EXPECT_TRUE(SFileCloseArchive(h));
  }

  // The whole file through SFileLoadFile.
  static Bytes Load(ArchiveHandle h, const char* name, uint32_t flags = 0) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (!SFileLoadFile(h, name, &buffer, &size, 0, flags)) return {};
    Bytes out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
    return out;
  }

  std::string dir_;
  std::vector<ArchiveHandle> open_;
};

}  // namespace SFileTest
