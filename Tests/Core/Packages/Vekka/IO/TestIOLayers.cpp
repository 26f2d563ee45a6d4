// The base layers (memory, disk, archived file) and the locking layer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Core/Packages/Vekka/Support/SectorImageBuilder.h"

using namespace System_Vekka;
using VekkaTest::Bytes;

namespace {

std::string TempPath(const char* leaf) {
  char pattern[] = "/tmp/kestrune-iolayers-XXXXXX";
  if (!mkdtemp(pattern)) return {};
  return std::string(pattern) + "/" + leaf;
}

std::string NewestErrorText() {
  Kestrune::File::ErrorRecord* record = Kestrune::File::GetErrorChain();
  return record && record->text ? record->text : "";
}

}  // namespace

TEST(IOLayers, MemoryUnitOwnBuffer) {
  IOUnit* unit = nullptr;
  ASSERT_TRUE(IOUnit::CreateMemoryFile(&unit, nullptr));
  EXPECT_EQ(IOUnit::GetSize(unit), 32768u);
  uint8_t data[4] = {9, 8, 7, 6};
  ASSERT_TRUE(IOUnit::Write(unit, data, 32766, 4));  // grows the buffer
  EXPECT_EQ(IOUnit::GetSize(unit), 32770u);
  uint8_t out[8] = {};
  uint32_t got = 0;
  ASSERT_TRUE(IOUnit::Read(unit, out, 32768, 8, &got));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(out[0], 7);
  ASSERT_TRUE(IOUnit::Read(unit, out, 32770, 8, &got));  // exactly at the end: 0 bytes
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(IOUnit::Read(unit, out, 32771, 1, &got));
  EXPECT_FALSE(IOUnit::Write(unit, data, (uint64_t{1} << 32) - 4, 4));  // ends at 2^32
  EXPECT_FALSE(IOUnit::Write(unit, data, uint64_t{1} << 40, 1));
  EXPECT_FALSE(IOUnit::SetSize(unit, uint64_t{1} << 32));
  EXPECT_TRUE(IOUnit::SetSize(unit, 2));
  EXPECT_EQ(IOUnit::GetSize(unit), 2u);
  IOUnit::Release(unit);
}

TEST(IOLayers, MemoryUnitOverCallersBuffer) {
  Kestrune::Util::Buffer<0, uint8_t> bytes(4);
  for (uint32_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(10 + i);
  IOUnit* unit = nullptr;
  ASSERT_TRUE(IOUnit::CreateMemoryFile(&unit, &bytes));
  uint8_t out[4] = {};
  ASSERT_TRUE(IOUnit::Read(unit, out, 1, 3, nullptr));
  EXPECT_EQ(out[2], 13);
  uint8_t more[2] = {1, 2};
  ASSERT_TRUE(IOUnit::Write(unit, more, 4, 2));
  IOUnit::Release(unit);
  EXPECT_EQ(bytes.size, 6u);  // the caller's buffer outlives the unit, grown
  EXPECT_EQ(bytes[5], 2);
}

TEST(IOLayers, DiskUnitReadWriteAndReopen) {
  std::string path = TempPath("disk.bin");
  ASSERT_FALSE(path.empty());
  IOUnit* unit = nullptr;
  ASSERT_TRUE(IOUnit::CreateDiskFile(path.c_str(), 0x1, 0, 0, &unit));
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(IOUnit::Write(unit, data, 0, 5));
  EXPECT_EQ(IOUnit::GetSize(unit), 5u);
  EXPECT_STREQ(IOUnit::GetName(unit), path.c_str());
  ASSERT_TRUE(IOUnit::Flush(unit));
  IOUnit::Release(unit);

  ASSERT_TRUE(IOUnit::OpenDiskFile(path.c_str(), 0x20, nullptr, 0, &unit));  // read, with locking
  EXPECT_EQ(unit->Object()->top->flags, 0x11u);
  EXPECT_NE(unit->Object()->mutex, nullptr);
  EXPECT_EQ(IOUnit::GetFileCompressedSize(unit), 5u);
  uint8_t out[5] = {};
  uint32_t got = 0;
  ASSERT_TRUE(IOUnit::Read(unit, out, 2, 5, &got));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(out[0], 3);
  // The locking layer unlocks after a failure below: a second thread can still use the unit.
  EXPECT_FALSE(IOUnit::Write(unit, data, 0, 1));  // opened read-only
  bool otherThreadRead = false;
  std::thread([&] { otherThreadRead = IOUnit::Read(unit, out, 0, 1, nullptr); }).join();
  EXPECT_TRUE(otherThreadRead);

  // Reopen of a file deleted meanwhile fails and leaves the unit without a file.
  ASSERT_EQ(unlink(path.c_str()), 0);
  IOUnit::Reopen(unit->Object());
  EXPECT_EQ(IOUnit::GetStreamHandle(unit), nullptr);
  EXPECT_FALSE(IOUnit::Read(unit, out, 0, 1, nullptr));
  IOUnit::Release(unit);
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

TEST(IOLayers, DiskOpenOfMissingFileFails) {
  IOUnit* unit = reinterpret_cast<IOUnit*>(1);
  EXPECT_FALSE(IOUnit::OpenDiskFile("/nonexistent-kestrune/none.bin", 0, nullptr, 0, &unit));
  EXPECT_EQ(unit, nullptr);
  // A media file whose open failed is handed out anyway; releasing it closes nothing.
  ASSERT_FALSE(IOUnit::OpenMediaFile("/nonexistent-kestrune/none.bin", 0, nullptr, 0, &unit));
  ASSERT_NE(unit, nullptr);
  IOUnit::Release(unit);
}

TEST(IOLayers, ArchivedFileReadsAndRanges) {
  VekkaTest::SectorArchive archive(3);
  Bytes plain = VekkaTest::ToBytes("plain stored bytes of a file");
  uint32_t index = archive.AddPlainFile("dir\\plain.txt", plain);
  archive.Build();
  IOUnit* unit = archive.Open(index, kIOOpenLocking);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(archive.archive().references(), 1);
  EXPECT_STREQ(IOUnit::GetName(unit), "dir\\plain.txt");
  EXPECT_EQ(IOUnit::GetSize(unit), plain.size());
  Bytes out;
  ASSERT_TRUE(VekkaTest::ReadRange(unit, 6, 100, &out));
  EXPECT_EQ(out, Bytes(plain.begin() + 6, plain.end()));
  EXPECT_EQ(unit->Object()->position, plain.size());
  // At the size: true with nothing read; one past it: the out-of-range record, code 87.
  ASSERT_TRUE(VekkaTest::ReadRange(unit, plain.size(), 4, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(VekkaTest::ReadRange(unit, plain.size() + 1, 4, &out));
  EXPECT_NE(NewestErrorText().find("vekka_read - offset:"), std::string::npos);
  EXPECT_EQ(Kestrune::File::GetErrorChain()->code, 87);
  // A read handler refuses writes; the write goes to the unit's position, not the given offset.
  unit->Object()->position = 3;
  EXPECT_FALSE(IOUnit::Write(unit, plain.data(), 0, 1));
  EXPECT_EQ(unit->Object()->position, 3u);
  IOUnit::Release(unit);
  EXPECT_EQ(archive.archive().references(), 0);
}

TEST(IOLayers, ArchivedSetSize) {
  VekkaTest::SectorArchive archive(3);
  uint32_t index = archive.AddPlainFile("a", Bytes(100, 1));
  archive.Build();
  IOUnit* unit = archive.Open(index);
  ASSERT_NE(unit, nullptr);
  EXPECT_TRUE(IOUnit::SetSize(unit, 50));
  EXPECT_EQ(IOUnit::GetSize(unit), 50u);
  EXPECT_TRUE(IOUnit::SetSize(unit, 80));  // the read handler's table needs no growing
  IOUnit::Release(unit);
}

TEST(IOLayers, ArchivedOpenRefusesWhatItCannotServe) {
  VekkaTest::SectorArchive archive(3);
  VekkaTest::SectorLayout layout;
  uint32_t index = archive.AddSectorFile("c", Bytes(10000, 7), layout);
  archive.Build();
  // Sector sizes out of range (shift above 15, zero, not a power of two) are refused at open.
  for (uint32_t bad : {0u, 256u, 512u << 16, 5000u}) {
    archive.archive().SetSectorSize(bad);
    EXPECT_EQ(archive.Open(index), nullptr) << bad;
  }
  archive.archive().SetSectorSize(archive.SectorSize());
  // A single-unit file of 4 GiB or more cannot be one 32-bit sector.
  VKAFileEntry entry = archive.Entry(index);
  entry.flags |= kFileSingleUnit;
  entry.size = uint64_t{1} << 32;
  EXPECT_EQ(archive.OpenEntry(index, entry), nullptr);
  // Writers need the write side's handlers.
  EXPECT_EQ(archive.Open(index, kIOOpenInPlace), nullptr);
  EXPECT_EQ(archive.archive().references(), 0);
  // Raw opens read the stored bytes as they are.
  IOUnit* raw = archive.Open(index, kIOOpenRaw);
  ASSERT_NE(raw, nullptr);
  Bytes out;
  ASSERT_TRUE(VekkaTest::ReadRange(raw, 0, 8, &out));
  EXPECT_EQ(out[0], 4 * 3 + 4);  // word 0 of a 3-sector table without checksum slot
  IOUnit::Release(raw);
}
