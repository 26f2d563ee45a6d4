/*
 * Builds a patched file in memory from the patch bytes and the source bytes. ApplyPatch makes a
 * patch object, sizes the output to the object's target size and calls PTCApply, which picks the
 * method by transform code; the methods rely on that size being set. Failures come back as a
 * status whose text names the patch. PatchNeedsSourceData and IsSurelyNoPatch answer questions
 * about a patch without applying it, the second through a read callback instead of the whole file
 * in memory.
 */
#include "Repack/PatchApplication.h"

#include <cstring>
#include <memory>
#include <string>

#include "Foundation/StringUtils.h"
#include "Operations/OperationStatus.h"
#include "Repack/InstallerOgg.h"

namespace VLUpdate {

namespace {

std::string ErrorApplying(const char* name) { return FormatLocalizedString("{ErrorApplyingPatch%s} ", name); }

}  // namespace

InstallerStatus ApplyPatch(const char* name, const unsigned char* source, uint32_t sourceSize, const unsigned char* patch,
                           uint32_t patchSize, Kestrune::Util::Buffer<0, unsigned char>& output) {
  InstallerStatus result;
  // An empty patch is never handed to the parser; it takes the same path as bytes that are no
  // patch and gives an empty output. The object is freed on every return.
  std::unique_ptr<Kestrune::Patch::Patch> object(patchSize != 0 ? CreatePatchFromBuffer(patch, patchSize) : nullptr);
  if (!object) {
    // Not a patch: the bytes are the new file.
    output.Resize(patchSize);
    if (patchSize != 0) std::memcpy(output.data, patch, patchSize);
    return result;
  }
  const uint32_t target = object->GetTargetSize();
  if (target == 0) return result;
  output.Resize(0);
  // The size has to be set before PTCApply: the BSDiff path passes output.size to Apply, and the
  // copy path takes it as the number of bytes to copy.
  output.Resize(target);
  result.Update(PTCApply(name, object.get(), output, source, sourceSize));
  return result;
}

InstallerStatus PTCApply(const char* name, Kestrune::Patch::Patch* patch, Kestrune::Util::Buffer<0, unsigned char>& output,
                         const unsigned char* source, uint32_t sourceSize) {
  const uint32_t code = patch->GetTransformType();
  switch (code) {
    case Kestrune::Patch::kTagBSD0:
    case Kestrune::Patch::kTagBSDP:
    case Kestrune::Patch::kTagCOUP:
      return PTCApply_BSDiff(name, patch, output, source, sourceSize);
    case Kestrune::Patch::kTagCOPY:
      return PTCApply_Copy(name, patch, output);
    case Kestrune::Patch::kTagCPOG: {
      uint32_t length = 0;
      const uint8_t* data = patch->GetTransformData(&length);
      // Without transform data the length is forced to 0, so that the decoder is never given a
      // null pointer with a count.
      if (data == nullptr) length = 0;
      return InstallerDecompressOgg(data, length, output);
    }
    // The code is printed as a decimal number, not as letters: the four bytes "ABCD" would show as
    // 1145258561.
    default:
      return FileOperationError(
          ErrorApplying(name) +
          FormatLocalizedString("(Unknown patch type: %d.) {ContactTechSupport} (VLUpdate::PTCApply)", static_cast<int32_t>(code)));
  }
}

InstallerStatus PTCApply_BSDiff(const char* name, Kestrune::Patch::Patch* patch,
                                Kestrune::Util::Buffer<0, unsigned char>& output, const unsigned char* source,
                                uint32_t sourceSize) {
  std::string reason;
  // The order matters: Apply writes into the output only after Verify has accepted the source. The
  // reason text is filled by Verify.
  if (patch->Verify(source, sourceSize, &reason) && patch->Apply(source, sourceSize, output.data, output.size)) {
    return InstallerStatus();
  }
  return PatchApplicationFailed(name, reason);
}

InstallerStatus PatchApplicationFailed(const char* name, const std::string& reason) {
  return FileOperationError(ErrorApplying(name) + reason +
                            FormatLocalizedString("(PTCApply_BSDiff failed.) {ContactTechSupport} (VLUpdate::PTCApply)"));
}

// output.size is the target size here. For a target of 100 bytes, 120 bytes of data give their
// first 100, while 80 bytes fail before anything is copied.
InstallerStatus PTCApply_Copy(const char* name, Kestrune::Patch::Patch* patch, Kestrune::Util::Buffer<0, unsigned char>& output) {
  uint32_t length = 0;
  const uint8_t* data = patch->GetTransformData(&length);
  if (data == nullptr || length < output.size) {
    // The data must hold the whole new file: a shorter one is a damaged patch, never read past its end.
    return FileOperationError(ErrorApplying(name) +
                              FormatLocalizedString("(Patch data too short.) {ContactTechSupport} (VLUpdate::PTCApply_Copy)"));
  }
  if (output.size != 0) std::memcpy(output.data, data, output.size);
  return InstallerStatus();
}

// Empty bytes and bytes that are no patch give false because ApplyPatch installs them as they are.
// An unknown code gives true; it is PTCApply that refuses it.
bool PatchNeedsSourceData(const unsigned char* patch, uint32_t patchSize) {
  if (patchSize == 0) return false;
  std::unique_ptr<Kestrune::Patch::Patch> object(CreatePatchFromBuffer(patch, patchSize));
  if (!object) return false;
  const uint32_t code = object->GetTransformType();
  return code != Kestrune::Patch::kTagCOPY && code != Kestrune::Patch::kTagCPOG;
}

bool IsSurelyNoPatch(Kestrune::Patch::ChunkReadFunction read, void* context, uint32_t size) {
  if (size == 0) return true;
  uint64_t at = 0;
  Kestrune::Patch::ChunkHeader header;
  if (Kestrune::Patch::FindChunkWithReader(read, context, size, Kestrune::Patch::kTagPTCH, &at, &header)) return false;
  // Without a "PTCH" chunk only an old-style header makes a patch, and it stands in the first bytes.
  bool readFailed = false;
  const std::unique_ptr<Kestrune::Patch::Patch> legacy = LegacyPatchOfHeader(read, context, size, &readFailed);
  // A header that could not be read proves nothing, so the answer is then false, the same as for a
  // patch.
  return !legacy && !readFailed;
}

std::unique_ptr<Kestrune::Patch::Patch> LegacyPatchOfHeader(Kestrune::Patch::ChunkReadFunction read, void* context,
                                                            uint32_t size, bool* readFailed) {
  *readFailed = false;
  // A file shorter than the header cannot hold one. That is a plain no, so readFailed stays false.
  if (size < Kestrune::Patch::kLegacyHeaderSize) return {};
  uint8_t head[Kestrune::Patch::kLegacyHeaderSize];
  if (!read(context, 0, head, sizeof head)) {
    *readFailed = true;
    return {};
  }
  Kestrune::Patch::PatchSource source;
  // loaded counts the bytes present in head, while size is that of the whole file. ownsData is 0
  // because head is a local array that nobody may free.
  source.loaded = sizeof head;
  source.data = head;
  source.size = size;
  source.ownsData = 0;
  source.stream = Kestrune::Patch::GetNullStream();
  // The object reads nothing past the header it was made from.
  return std::unique_ptr<Kestrune::Patch::Patch>(Kestrune::Patch::LegacyPatch::Create(&source, nullptr));
}

}  // namespace VLUpdate
