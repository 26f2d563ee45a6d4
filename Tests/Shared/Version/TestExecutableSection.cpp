/*
 * Checks the reader that finds a component description in a named section of a Mach-O or ELF file.
 * Mach-O images are built in memory and go through ReadSection, which returns the result, the text
 * and what was printed; ELF files are made with objcopy, which must be installed. The tests of
 * malformed input start from a good file and overwrite fields at known offsets or cut the file
 * short. The Mach-O tests compare the diagnostics word for word, so a change of wording in the
 * reader must be made here too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Shared/Version/ComponentDescription.h"
#include "Shared/Version/ExecutableSection.h"
#include "Shared/Version/Support/DetectionFixture.h"
#include "Shared/Version/Support/ExecutableWriter.h"

using namespace Version;
using namespace DetectionTest;

namespace {

// The section text read from bytes held in memory, and what the reader wrote to the error stream.
struct SectionResult {
  bool found;
  std::string text;
  std::string diagnostics;
};

// Opens the bytes as a read-only stream, which is why casting away const is harmless: mode "rb"
// does not write to the buffer. The stream uses the caller's bytes in place and is closed before
// returning.
SectionResult ReadSection(const std::string& bytes) {
  SectionResult result{};
  FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  if (!file) return result;
  // The capture spans just the reader's call, so the diagnostics hold nothing else. It must be
  // ended before the next one starts, as gtest allows one capture of a stream at a time.
  testing::internal::CaptureStderr();
  result.found = ReadMachOSection(result.text, file, kComponentSegment, kComponentSection);
  result.diagnostics = testing::internal::GetCapturedStderr();
  fclose(file);
  return result;
}

// Later tests rely on the version 4.1 and on the length of this text, by which the ELF section
// header is found.
const std::string kXml = Description("Velm", "Mac", "4.1");

TEST(MachOSectionTest, ThinAndUniversalFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // In a universal file an i386 image wins wherever it stands, and the last one if there are
  // several; without one, the first architecture is read. The images carry different texts, so the
  // result shows which was chosen.
  const Case cases[] = {
      {"thin 32-bit", ComponentImage(false, false, kXml), kXml},
      {"thin 64-bit", ComponentImage(true, false, kXml), kXml},
      {"thin 32-bit swapped", ComponentImage(false, true, kXml), kXml},
      {"thin 64-bit swapped", ComponentImage(true, true, kXml), kXml},
      {"trailing NULs dropped", ComponentImage(false, false, kXml + std::string(7, '\0')), kXml},
      {"text ends at its first NUL", ComponentImage(true, false, kXml + std::string(1, '\0') + "tail"), kXml},
      {"universal PowerPC and i386 reads i386",
       FatFile({{kCpuPowerPC, ComponentImage(false, true, "ppc")}, {kCpuI386, ComponentImage(false, false, "intel")}}),
       "intel"},
      {"universal i386, PowerPC, i386 reads the last i386",
       FatFile({{kCpuI386, ComponentImage(false, false, "first")}, {kCpuPowerPC, ComponentImage(false, true, "ppc")},
                {kCpuI386, ComponentImage(false, false, "last")}}),
       "last"},
      {"universal PowerPC and x86_64 reads the first",
       FatFile({{kCpuPowerPC, ComponentImage(false, true, "ppc")}, {kCpuX86_64, ComponentImage(true, false, "x64")}}),
       "ppc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SectionResult r = ReadSection(c.bytes);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.diagnostics, "");
  }
}

TEST(MachOSectionTest, NotFoundAndBadMagic) {
  // One image has the right section name in the wrong segment, the other the right segment with
  // another section: both names must match.
  MachOImageSpec otherSegment;
  otherSegment.sections = {{"__DATA", "KESTRUNECOMPONENT", kXml}};
  otherSegment.segment = "__DATA";
  MachOImageSpec otherName;
  otherName.sections = {{"__TEXT", "__cstring", kXml}};
  const char* kNotFound = "Couldn't find requested segment/section __TEXT/KESTRUNECOMPONENT\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string diagnostics;
  };
  // The explicit lengths keep NUL bytes that a plain literal would end at. The 8-byte universal
  // header is the magic and a count of 0; the 6-byte one stops inside the count. An unknown magic
  // fails without a message.
  const Case cases[] = {
      {"no such segment", MachOImage(otherSegment), kNotFound},
      {"no such section", MachOImage(otherName), kNotFound},
      {"other magic", std::string("\x12\x34\x56\x78 and more bytes", 20), ""},
      {"shorter than its magic", "ab", "Unable to read Mach magic value\n"},
      {"universal without architectures", std::string("\xCA\xFE\xBA\xBE\0\0\0\0", 8),
       "Universal binary has no architectures\n"},
      {"universal header cut", std::string("\xCA\xFE\xBA\xBE\0\0", 6), "Unable to read universal binary header\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SectionResult r = ReadSection(c.bytes);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.diagnostics, c.diagnostics);
  }
}

// Malformed files from outside end at once with false: no endless walk, no allocation of what a
// field claims.
TEST(MachOSectionTest, MalformedFilesEndAtOnce) {
  // The writer notes in layout where it put the fields, so the cases below can damage a copy of
  // the good image at exact places.
  MachOLayout layout;
  MachOImageSpec spec;
  spec.sections = {{"__TEXT", "KESTRUNECOMPONENT", kXml}};
  const std::string good = MachOImage(spec, &layout);

  std::string zeroSize = good;
  // The size field is at 4 in a load command and tells how far to step to the next. A size of 0
  // would never move on, and 7 is less than the command's own 8-byte head.
  Set32(zeroSize, layout.firstCommandAt + 4, 0, false);
  std::string shortSize = good;
  Set32(shortSize, layout.firstCommandAt + 4, 7, false);
  std::string hugeCommands = good;
  Set32(hugeCommands, layout.commandCountAt, 0xFFFFFFFFu, false);
  // With its name intact the segment would be found at once and the huge count never felt.
  // Spoiling the name makes the walk go on until the file runs out.
  Set32(hugeCommands, layout.segmentCommandAt + 8, 0x41414141u, false);  // the segment no longer matches
  std::string hugeSections = good;
  Set32(hugeSections, layout.sectionCountAt, 0xFFFFFFFFu, false);
  Set32(hugeSections, layout.sectionRecordAt[0], 0x41414141u, false);  // the section no longer matches
  std::string hugeSize = good;
  // In a 32-bit section record the two 16-byte names and the address come first, so the size is at
  // 36 and the offset at 40.
  Set32(hugeSize, layout.sectionRecordAt[0] + 36, 0xFFFFFFF0u, false);
  std::string pastEnd = good;
  // Only two bytes remain behind this offset, far fewer than the description's length: the start
  // is inside the file and the end is not.
  Set32(pastEnd, layout.sectionRecordAt[0] + 40, static_cast<uint32_t>(good.size() - 2), false);
  std::string offsetHuge = good;
  Set32(offsetHuge, layout.sectionRecordAt[0] + 40, 0xFFFFFFF0u, false);
  std::string hugeFat = FatFile({{kCpuI386, good}});
  // Universal headers are big-endian whatever the images inside are, hence true here. The count is
  // at 4, and the first architecture entry starts at 8 with its offset field 8 bytes in.
  Set32(hugeFat, 4, 0xFFFFFFFFu, true);
  std::string fatOffsetPastEnd = FatFile({{kCpuI386, good}});
  Set32(fatOffsetPastEnd, 8 + 8, 0xFFFFFF00u, true);
  MachOImageSpec bigSpec;
  // One byte over the limit, with all the bytes really present, so it is the limit that refuses it
  // and not the end of the file.
  bigSpec.sections = {{"__TEXT", "KESTRUNECOMPONENT", std::string(kMaxDescriptionSize + 1, 'x')}};

  struct Case {
    const char* name;
    std::string bytes;
    std::string diagnostics;
  };
  // The cuts fall inside a structure: 20 of the header's 28 bytes, 4 of a command's 8, 20 of the
  // segment command's 56 and 30 of a section record's 68. The message names the structure that
  // could not be read. Bad command sizes, and section sizes or offsets that do not fit, fail
  // silently.
  const Case cases[] = {
      {"command size 0", zeroSize, ""},
      {"command shorter than its head", shortSize, ""},
      {"command count beyond the file", hugeCommands, "Unable to read command header\n"},
      {"section count beyond the file", hugeSections, "Unable to read section header\n"},
      {"section size beyond the file", hugeSize, ""},
      {"section running past the end", pastEnd, ""},
      {"section offset beyond the file", offsetHuge, ""},
      {"architecture count beyond the file", hugeFat, "Unable to read fat architecture headers\n"},
      {"architecture beyond the file", fatOffsetPastEnd, "Unable to read Mach magic\n"},
      {"header cut", good.substr(0, 20), "Unable to read Mach header\n"},
      {"commands cut", good.substr(0, layout.segmentCommandAt + 4), "Unable to read command header\n"},
      {"segment cut", good.substr(0, layout.segmentCommandAt + 20), "Unable to read segment header\n"},
      {"section cut", good.substr(0, layout.sectionRecordAt[0] + 30), "Unable to read section header\n"},
      {"section above 1 MiB", MachOImage(bigSpec), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SectionResult r = ReadSection(c.bytes);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.diagnostics, c.diagnostics);
  }
}

// ELF files made by binutils: a section added to a program of the tests (this test program), and
// small objects of each width and byte order.
class ElfSectionTest : public DetectionFixture {
 protected:
  // True only when the command exits with 0. Dropping its error output also matters to the
  // not-found test, which runs objcopy while standard error is being captured.
  static bool Run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

  // An object of the given binutils target holding the description in the component section.
  std::string ElfObject(const std::string& target, const std::string& name, const std::string& text) const {
    const std::string blob = Write(name + ".seed", "x");
    const std::string section = Write(name + ".xml", text);
    const std::string base = At(name + ".base");
    const std::string out = At(name);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
    // returns a value. The first command wraps the one-byte seed into an object, and the second
    // adds the section to a copy, so the object without it stays at ".base".
    EXPECT_TRUE(Run("objcopy -I binary -O " + target + " " + blob + " " + base));
    EXPECT_TRUE(Run("objcopy -I " + target + " -O " + target + " --add-section KESTRUNECOMPONENT=" + section + " " +
                    base + " " + out));
    return out;
  }
};

TEST_F(ElfSectionTest, ProgramsAndObjectsOfEveryWidthAndOrder) {
  // The test program itself, stripped, with the section added.
  const std::string section = Write("program.xml", kXml);
  const std::string program = At("program");
  ASSERT_TRUE(Run("objcopy --strip-all --add-section KESTRUNECOMPONENT=" + section + " /proc/self/exe " + program));
  ComponentRecordList records;
  ASSERT_TRUE(DecodeExecutableComponent(program, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].version, "4.1");
  EXPECT_EQ(records[0].path, program);

  for (const char* target : {"elf32-little", "elf32-big", "elf64-little", "elf64-big"}) {
    SCOPED_TRACE(target);
    // The target's name serves as the version, so a record left from the round before cannot pass
    // for this one. The three NULs must not disturb the parsing.
    const std::string object = ElfObject(target, target, Description("H2", "Mac", target) + std::string(3, '\0'));
    ASSERT_TRUE(DecodeExecutableComponent(object, records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].version, target);
  }

  // The program without the section: the shared not-found line.
  testing::internal::CaptureStderr();
  // Adding ".base" to the returned path names the object from before the section was added. The
  // message is the Mach-O one, segment name included.
  EXPECT_FALSE(DecodeExecutableComponent(ElfObject("elf64-little", "plain", kXml) + ".base", records));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't find requested segment/section __TEXT/KESTRUNECOMPONENT\n");
  EXPECT_FALSE(DecodeExecutableComponent(At("missing"), records));
}

// Field offsets of an elf64-little file's header and of its section headers.
uint64_t Get64(const std::string& b, size_t at) {
  uint64_t v = 0;
  // Goes from the highest byte down, so bytes 34 12 followed by zeros give 0x1234. The cast to
  // uint8_t keeps a byte of 0x80 or above from being widened as a negative number.
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint16_t Get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
void Set64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

TEST_F(ElfSectionTest, MalformedFilesEndAtOnce) {
  const std::string good = Read(ElfObject("elf64-little", "good.o", kXml));
  // The undamaged file must be readable, or the failures below would prove nothing about the
  // damage.
  ASSERT_TRUE(ReadSection(good).found);
  // In the ELF64 file header the section table's offset is at 40 and the number of its entries at
  // 60.
  const uint64_t table = Get64(good, 40);
  const uint16_t count = Get16(good, 60);
  // The component section's header: the one whose size is the description's.
  size_t header = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(table) + 64u * i;
    // Entries are 64 bytes long with the size at 32. The last entry of matching size wins, so no
    // later section may have the description's length. Zero can stand for not found, because the
    // file header occupies that place.
    if (Get64(good, at + 32) == kXml.size()) header = at;
  }
  ASSERT_NE(header, 0u);

  // Applies one change to a fresh copy, so damage from one case does not reach the next.
  auto with = [&](auto change) {
    std::string bytes = good;
    change(bytes);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Type 8 is SHT_NOBITS, a section that takes no room in the file. In the overflow case the
  // offset is 2^64 - 5, and adding 16 wraps round to 11, which a check of the plain sum would take
  // for a place inside the file. The entry size of 16 is below the 64 bytes a header needs. The
  // table cut leaves one whole entry and 6 bytes of the next.
  const Case cases[] = {
      {"a section without file contents", with([&](std::string& b) { Set32(b, header + 4, 8, false); })},
      {"section size beyond the file", with([&](std::string& b) { Set64(b, header + 32, 0xFFFFFFFFFFull); })},
      {"section size above 1 MiB", with([&](std::string& b) { Set64(b, header + 32, kMaxDescriptionSize + 1); })},
      {"section offset beyond the file", with([&](std::string& b) { Set64(b, header + 24, 1ull << 62); })},
      {"offset and size overflowing together",
       with([&](std::string& b) { Set64(b, header + 24, ~0ull - 4), Set64(b, header + 32, 16); })},
      {"section table beyond the file", with([&](std::string& b) { Set64(b, 40, 1ull << 40); })},
      {"huge section count", with([&](std::string& b) { b[60] = '\xFF', b[61] = '\xFF'; })},
      {"names table index out of range", with([&](std::string& b) { b[62] = '\x70', b[63] = '\x00'; })},
      {"entry size too small", with([&](std::string& b) { b[58] = 16, b[59] = 0; })},
      {"unknown class", with([&](std::string& b) { b[4] = 3; })},
      {"unknown byte order", with([&](std::string& b) { b[5] = 0; })},
      {"cut inside the section table", good.substr(0, static_cast<size_t>(table) + 70)},
      {"cut inside the header", good.substr(0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the refusal is checked for ELF files; the messages are left open.
    EXPECT_FALSE(ReadSection(c.bytes).found);
  }
}

}  // namespace
