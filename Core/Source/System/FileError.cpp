#include "Kestrune/Sys/FileError.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Thread.h"

namespace Kestrune::File {

namespace {

// The per-thread state: made zero-filled on the thread's first use through the thread-local storage
// facility and destroyed by its key's destructor when the thread ends (or, for the main thread, when
// the thread-local storage module shuts down). The key clears its value before the destructor runs, so
// nothing is left pointing at freed memory: a push from a later static destructor or module shutdown
// simply makes a fresh state.
struct ThreadErrorState {
  int32_t lastError;
  ErrorRecord* chain;
};

ThreadLocalStorage::Key gStateKey;

void* NewState(uintptr_t) {
  return Memory::Allocate(sizeof(ThreadErrorState), Memory::kZeroFill, __FILE__, __LINE__, "");
}

void DestroyState(void* value) {
  auto* state = static_cast<ThreadErrorState*>(value);
  ErrorRecord* chain = state->chain;
  state->chain = nullptr;
  FreeErrorChain(chain);
  free(state);
}

// The calling thread's state, made on first use.
ThreadErrorState* State() {
  void* state = ThreadLocalStorage::GetOrCreate(&gStateKey, NewState, 0, DestroyState);
  if (!state) Memory::FatalStop("No thread-local storage key for the file errors");
  return static_cast<ThreadErrorState*>(state);
}

// The calling thread's state when it has one (reads never make one).
ThreadErrorState* ExistingState() {
  return static_cast<ThreadErrorState*>(ThreadLocalStorage::GetValue(&gStateKey));
}

std::atomic<bool> gChainEnabled{true};

char* CopyText(const char* text, size_t length) {
  if (length >= UINT32_MAX) Memory::FatalStop("Error text too long");
  auto* copy = static_cast<char*>(Memory::Allocate(static_cast<uint32_t>(length + 1), 0, __FILE__, __LINE__, ""));
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// How much of an older full text goes behind a new line of lineLength bytes: whole lines only, at
// most kMaxFullTextLines - 1 of them and kMaxFullTextBytes in all.
size_t KeptOlderLength(const char* older, size_t lineLength) {
  size_t budget = lineLength < kMaxFullTextBytes ? kMaxFullTextBytes - lineLength : 0;
  size_t kept = 0;
  uint32_t lines = 0;
  for (size_t i = 0; older[i] && lines < kMaxFullTextLines - 1; ++i) {
    if (older[i] != '\n') continue;
    if (i + 1 > budget) break;
    kept = i + 1;
    ++lines;
  }
  return kept;
}

}  // namespace

int32_t GetLastError() {
  ThreadErrorState* state = ExistingState();
  return state ? state->lastError : 0;
}

void SetLastError(int32_t code) { State()->lastError = code; }

void SetErrorChainSwitch(bool enabled) { gChainEnabled.store(enabled, std::memory_order_relaxed); }

bool IsErrorChainEnabled() { return gChainEnabled.load(std::memory_order_relaxed); }

void PushError(int32_t code, const char* text, uint32_t category) {
  if (!IsErrorChainEnabled()) return;
  if (!text) text = "";
  ThreadErrorState* state = State();
  ErrorRecord* head = state->chain;
  const int32_t depth = head ? head->depth + 1 : 0;

  char prefix[64];
  int prefixLength = snprintf(prefix, sizeof prefix, "[%d] err=%d text=", depth, code);
  size_t textLength = strlen(text);
  size_t lineLength = static_cast<size_t>(prefixLength) + textLength + 1;
  const char* older = head ? head->fullText : "";
  size_t olderLength = KeptOlderLength(older, lineLength);
  size_t fullLength = lineLength + olderLength;
  if (fullLength >= UINT32_MAX) Memory::FatalStop("Error text too long");

  auto* full = static_cast<char*>(Memory::Allocate(static_cast<uint32_t>(fullLength + 1), 0, __FILE__, __LINE__, ""));
  memcpy(full, prefix, static_cast<size_t>(prefixLength));
  memcpy(full + prefixLength, text, textLength);
  full[lineLength - 1] = '\n';
  memcpy(full + lineLength, older, olderLength);
  full[fullLength] = '\0';

  auto* record = static_cast<ErrorRecord*>(Memory::Allocate(sizeof(ErrorRecord), Memory::kZeroFill, __FILE__, __LINE__, ""));
  record->previous = nullptr;
  record->depth = depth;
  record->fullText = full;
  record->text = CopyText(text, textLength);
  record->code = code;
  record->category = category;

  if (!head) {
    state->chain = record;
    return;
  }
  // The head keeps its address: it takes the new contents, and the new block takes the former head's.
  ErrorRecord former = *head;
  *head = *record;
  *record = former;
  head->previous = record;

  if (head->depth > kMaxChainDepth) {
    ErrorRecord* newer = head;
    while (newer->previous && newer->previous->previous) newer = newer->previous;
    ErrorRecord* oldest = newer->previous;
    if (oldest) {
      newer->previous = nullptr;
      FreeErrorChain(oldest);
    }
  }
  SetErrorChain(head);
}

ErrorRecord* GetErrorChain() {
  ThreadErrorState* state = ExistingState();
  return state ? state->chain : nullptr;
}

void SetErrorChain(ErrorRecord* chain) {
  ThreadErrorState* state = chain ? State() : ExistingState();
  if (!state) return;
  ErrorRecord* held = state->chain;
  state->chain = chain;
  if (held != chain) FreeErrorChain(held);
}

void FreeErrorChain(ErrorRecord* record) {
  while (record) {
    ErrorRecord* older = record->previous;
    free(record->fullText);
    free(record->text);
    free(record);
    record = older;
  }
}

}  // namespace Kestrune::File
