// The cipher layer (0x20): files of the install media enciphered as a whole with Salsa20.
//
// Reads and writes both position the keystream at the request's offset, so a file can be read and
// written in any order and in pieces: byte i of the file is always byte i XOR keystream byte i.
#include <cryptopp/salsa.h>

#include <cstring>
#include <new>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Vekka/Format/VekkaConstants.h"

namespace System_Vekka {

namespace {

using ByteBuffer = Kestrune::Util::Buffer<0, uint8_t>;

// The unit's cipher: two Salsa20 objects keyed alike, and a scratch buffer reused by every request.
struct CipherState {
  CryptoPP::Salsa20::Encryption writeCipher;
  CryptoPP::Salsa20::Encryption readCipher;
  ByteBuffer scratch;
};

CipherState* StateOf(IOParams* p) { return static_cast<CipherState*>(p->unit->cipher); }

uint8_t* Scratch(CipherState* state, uint32_t count) {
  if (state->scratch.size < count) state->scratch.Resize(count);
  return state->scratch.data;
}

bool CipherOpen(IOLayer* self, IOParams* p) {
  // The cipher library refuses other key lengths; refuse them before anything is opened.
  if (p->keyLength > 0 && (!p->key || !IsValidMediaKeyLength(p->keyLength))) return false;
  if (!PassDown(self, p)) return false;
  p->unit->position = 0;
  if (p->keyLength >= 1) {
    auto* state = new (std::nothrow) CipherState();
    if (!state) Kestrune::Memory::FatalStop("Out of memory");
    const uint8_t* iv = Constants::kMediaIV.data();
    state->writeCipher.SetKeyWithIV(p->key, static_cast<size_t>(p->keyLength), iv, Constants::kMediaIVSize);
    state->readCipher.SetKeyWithIV(p->key, static_cast<size_t>(p->keyLength), iv, Constants::kMediaIVSize);
    p->unit->cipher = state;
  }
  return true;
}

bool CipherClose(IOLayer* self, IOParams* p) {
  if (!PassDown(self, p)) return false;
  delete StateOf(p);
  p->unit->cipher = nullptr;
  return true;
}

bool CipherRead(IOLayer* self, IOParams* p) {
  CipherState* state = StateOf(p);
  if (!state) return PassDown(self, p);
  uint8_t* caller = p->buffer;
  const uint32_t wanted = p->count;
  p->buffer = Scratch(state, wanted);
  const bool ok = PassDown(self, p);
  uint8_t* scratch = p->buffer;
  p->buffer = caller;
  if (!ok) return false;
  const uint32_t got = p->count <= wanted ? p->count : wanted;
  if (got) {
    state->readCipher.Seek(p->offset);
    state->readCipher.ProcessData(caller, scratch, got);
  }
  return true;
}

bool CipherWrite(IOLayer* self, IOParams* p) {
  CipherState* state = StateOf(p);
  if (!state) return PassDown(self, p);
  uint8_t* caller = p->buffer;
  uint8_t* scratch = Scratch(state, p->count);
  if (p->count) {
    state->writeCipher.Seek(p->offset);
    state->writeCipher.ProcessData(scratch, caller, p->count);
  }
  p->buffer = scratch;
  const bool ok = PassDown(self, p);
  p->buffer = caller;
  return ok;
}

const IOLayer kCipherLayer = {
    kLayerCipher,
    nullptr,
    {CipherOpen, CipherClose, CipherRead, CipherWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

[[maybe_unused]] const bool kRegistered = RegisterLayerTemplate(kLayerCipher, &kCipherLayer);

}  // namespace

const IOLayer* CipherLayerTemplate() { return &kCipherLayer; }

const uint8_t* MediaCipherIV() { return Constants::kMediaIV.data(); }

bool IsValidMediaKeyLength(int32_t keyLength) { return keyLength == 16 || keyLength == 32; }

}  // namespace System_Vekka
