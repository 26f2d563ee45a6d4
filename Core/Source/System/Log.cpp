/*
 * Writes printf-style lines to named log files, each through a numbered channel that sets the open
 * mode, headers, time limits and folder; most of what a channel leaves unset comes from channel 0.
 * The first successful Lock allocates the state and starts a thread that closes files open or idle
 * too long. A write takes the lock, picks a slot for the name, opens the file if needed, then
 * writes and flushes. The state is shared under one recursive mutex, with gRunState telling
 * whether it may be used. Shutdown ends the thread, closes the files and makes later calls fail
 * until Testing::Reset.
 */
#include "Kestrune/Sys/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Module.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Sys/Thread.h"
#include "Kestrune/Sys/Time.h"
#include "Platform/Folders.h"
#include "Platform/StandardError.h"
#include "Platform/Unfollowed.h"

namespace Kestrune::Log {

namespace {

constexpr uint32_t kPathSize = 1024;
constexpr uint32_t kHeaderSize = 4096;
constexpr uint32_t kInitialPoolSize = 4096;
constexpr uint32_t kMinimumChannels = 5;  // channels 0 to 4 exist from the start
constexpr uint32_t kWakeIntervalMs = 100;
// The flush thread wakes every kWakeIntervalMs but looks at the files only when more than this has
// passed, so a file may stay open about this much longer than its limit.
constexpr uint32_t kCheckIntervalMs = 5000;
constexpr int32_t kFlushStackSize = 65536;
// The folder below the user's state folder that holds the logs.
constexpr const char kLogFolderName[] = "Kestrune/";

constexpr const char kRule[] = "#-----------------------------------------------------------\n";

// Zero or null in mode, the headers, the times or the folder means that channel 0's value is used.
// The table is moved with memcpy, so this must stay plain data.
struct Channel {
  const char* mode;
  HeaderMaker newFileHeader;
  HeaderMaker recreatedHeader;
  uint8_t disabled;
  uint8_t noTimePrefix;
  uint32_t maxOpenTime;
  uint32_t maxIdleTime;
  char* folder;  // owned; '\\' turned into '/'
};

// A slot keeps its name after its file is closed, so the next write to that name finds it again
// and knows that the header was written.
struct Slot {
  const char* name;  // as the caller gave it (in the pool); null: free
  const char* path;  // in the pool
  FILE* file;
  uint32_t channel;
  uint32_t openedAt;
  uint32_t lastWrite;
  uint8_t headerWritten;
  uint8_t forcedAppend;
};

// Allocated raw and zeroed with memset, so its members must be plain data for which all zero bytes
// are a valid start.
struct LogState {
  int64_t startTime;
  Slot slots[kMaxOpenFiles];
  char* pool;
  uint32_t poolUsed;
  uint32_t poolCapacity;
  Channel* channels;
  uint32_t channelCount;
  Thread::ThreadRecord* flushThread;
};

// The lock is static (never destroyed), so a call that races with the start or the shutdown always
// finds a working lock and then the run state.
Thread::Mutex gMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
LogState* gState = nullptr;
std::atomic<int32_t> gRunState{0};  // 0 not started, 1 running, -1 shut down
std::atomic<bool> gThreadStarted{false};
std::atomic<bool> gThreadFinished{false};
Thread::Event gWake;
std::atomic<Testing::MillisecondClock> gClock{nullptr};
std::atomic<uint32_t> gFlushChecks{0};

// The milliseconds wrap at 32 bits, so times are compared only as unsigned differences: from
// 0xFFFFFFFB to 5 is 10.
uint32_t Now() {
  Testing::MillisecondClock clock = gClock.load();
  return clock ? clock() : Time::GetMilliseconds();
}

char* CopyFolder(const char* folder) {
  if (!folder) return nullptr;
  size_t length = strlen(folder);
  auto* copy = static_cast<char*>(Memory::RawAllocate(length + 1));
  if (!copy) return nullptr;
  File::ToPosixPath(folder, copy, static_cast<uint32_t>(length + 1));
  return copy;
}

// The log root: the state folder's log folder, else the folder that holds the application.
std::string DefaultFolder() {
  std::string state = Platform::GetFolder(Platform::Folder::kState);
  if (!state.empty()) return state + "/" + kLogFolderName;
  char bundle[kPathSize];
  if (System::GetBundleDirectory(bundle, sizeof bundle)) return bundle;
  return {};
}

// WriteHeader releases a header with Memory::FreePlain, so a maker set through SetOption must also
// return a block from Memory::RawAllocate, or null for no header.
char* AllocateHeader() { return static_cast<char*>(Memory::RawAllocate(kHeaderSize)); }

char* StartHeader() {
  char* block = AllocateHeader();
  if (!block) return nullptr;
  Time::CalendarTime c;
  Time::ToCalendar(gState ? gState->startTime : Time::GetTimestamp(), &c);
  char machine[256];
  System::GetMachineName(machine, sizeof machine);
  // Dividing nanoseconds by 100000 leaves tenths of a millisecond, which fit four digits:
  // 123456789 gives 1234.
  snprintf(block, kHeaderSize, "\n%s# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n%s", kRule,
           c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond / 100000, machine, kRule);
  return block;
}

char* DateHeader() {
  char* block = AllocateHeader();
  if (!block) return nullptr;
  Time::CalendarTime c;
  Time::ToCalendar(Time::GetTimestamp(), &c);
  char machine[256];
  System::GetMachineName(machine, sizeof machine);
  snprintf(block, kHeaderSize, "\n%s# %04d-%02d-%02d\n# system: %s\n%s", kRule, c.year, c.month, c.day, machine,
           kRule);
  return block;
}

bool MakeChannels(LogState* s) {
  auto* table = static_cast<Channel*>(Memory::RawAllocate(sizeof(Channel) * kMinimumChannels));
  if (!table) return false;
  memset(table, 0, sizeof(Channel) * kMinimumChannels);
  Channel& zero = table[0];
  zero.mode = "a";
  zero.newFileHeader = StartHeader;
  zero.recreatedHeader = DateHeader;
  zero.maxOpenTime = 30000;
  zero.maxIdleTime = 15000;
  zero.folder = CopyFolder(DefaultFolder().c_str());
  // Channels 1 to 3 start as copies of channel 0, but each needs its own folder text, since
  // FreeState frees the folder of every channel. Channel 4 stays zeroed and so follows channel 0.
  for (uint32_t i = 1; i <= 3; ++i) {
    table[i] = zero;
    table[i].folder = CopyFolder(zero.folder);
  }
  // A limit of 1 ms means that the file is closed at nearly any check of the flush thread.
  table[1].maxOpenTime = 1;
  table[2].maxOpenTime = 1;
  table[3].disabled = 1;
  s->channels = table;
  s->channelCount = kMinimumChannels;
  return true;
}

// Grows the table so that channel is a valid index; the new entries are zeroed. The old table is
// freed, so a Channel reference taken before the call must not be used after it.
bool EnsureChannel(LogState* s, uint32_t channel) {
  if (channel < s->channelCount) return true;
  uint32_t count = (channel > 4 ? channel : 4) + 1;
  auto* table = static_cast<Channel*>(Memory::RawAllocate(sizeof(Channel) * count));
  if (!table) return false;
  memset(table, 0, sizeof(Channel) * count);
  memcpy(table, s->channels, sizeof(Channel) * s->channelCount);
  Memory::FreePlain(s->channels);
  s->channels = table;
  s->channelCount = count;
  return true;
}

// Stores a text in the pool. When it does not fit, the pool is rebuilt with only the slots' texts,
// its capacity doubled until those and the new text fit. null when memory runs out.
const char* PoolStore(LogState* s, const char* text) {
  // text must not lie in the pool itself, since a rebuild frees the old block before copying it.
  uint32_t length = static_cast<uint32_t>(strlen(text)) + 1;
  if (s->pool && length <= s->poolCapacity - s->poolUsed) {
    char* at = s->pool + s->poolUsed;
    memcpy(at, text, length);
    s->poolUsed += length;
    return at;
  }
  // Counts only texts that a slot still points to; those of replaced names are left behind by the
  // rebuild.
  uint64_t needed = length;
  for (const Slot& slot : s->slots) {
    if (slot.name) needed += strlen(slot.name) + 1;
    if (slot.path) needed += strlen(slot.path) + 1;
  }
  uint64_t capacity = s->poolCapacity ? s->poolCapacity : kInitialPoolSize;
  while (capacity < needed) capacity *= 2;
  // The doubling is done in 64 bits and checked here, as the capacity is stored in 32.
  if (capacity > UINT32_MAX) return nullptr;
  auto* pool = static_cast<char*>(Memory::RawAllocate(capacity));
  if (!pool) return nullptr;
  uint32_t used = 0;
  auto move = [&](const char*& field) {
    if (!field) return;
    uint32_t n = static_cast<uint32_t>(strlen(field)) + 1;
    memcpy(pool + used, field, n);
    field = pool + used;
    used += n;
  };
  // The slots are pointed to the new block while the old one can still be read. Any other copy of
  // a pool pointer is invalid afterwards.
  for (Slot& slot : s->slots) {
    move(slot.name);
    move(slot.path);
  }
  Memory::FreePlain(s->pool);
  s->pool = pool;
  s->poolCapacity = static_cast<uint32_t>(capacity);
  memcpy(pool + used, text, length);
  s->poolUsed = used + length;
  return pool + used;
}

// A log file may be named in a folder that another user can write, or be a planted link or FIFO: it is
// opened without following a link at its name and without waiting on a FIFO, and written only when the
// descriptor shows a regular file of the running user or root that others may not write (a file that
// is not is neither truncated nor changed). The standard error says why a file is not written, once for
// each reason. *existed tells whether the file was there before. Null when it is not to be written.
FILE* OpenLogFile(const char* path, const char* mode, bool* existed) {
  namespace P = Kestrune::Platform;
  const bool append = mode[0] == 'a';
  const bool update = strchr(mode, '+') != nullptr;
  const int access = (update ? O_RDWR : O_WRONLY) | (append ? O_APPEND : 0);
  struct stat info {};
  *existed = true;
  // Tried first without O_CREAT, which tells an existing file from a new one. The second open uses
  // O_EXCL, so it succeeds only if it makes the file itself.
  int fd = P::OpenUnfollowed(AT_FDCWD, path, access, &info);
  if (fd < 0 && errno == ENOENT) {
    *existed = false;
    fd = P::OpenUnfollowed(AT_FDCWD, path, access | O_CREAT | O_EXCL, &info, 0644);
  }
  std::string why;
  if (fd < 0) {
    why = P::OpenFailureReason(errno);
  } else {
    why = P::UntrustedReason(info, P::kTrustRegularFile | P::kTrustOwnedByUserOrRoot | P::kTrustNotOthersWritable);
    // Truncated here rather than by the open, so a file that fails the test above keeps its
    // contents.
    if (why.empty() && !append && ftruncate(fd, 0) != 0) why = P::OpenFailureReason(errno);
    if (why.empty()) {
      if (FILE* file = fdopen(fd, mode)) return file;
      why = P::OpenFailureReason(errno);
    }
    close(fd);
  }
  // Never deleted, so it can still be used while the process ends. Only the last reason is kept,
  // so two that alternate are each printed again.
  static std::string* lastReason = new std::string();
  if (*lastReason != why) {
    *lastReason = why;
    Kestrune::Platform::PrintStandardError("installer: nothing is written to the log \"%s\": %s\n", path, why.c_str());
  }
  return nullptr;
}

void CloseSlot(Slot* slot) {
  if (!slot->file) return;
  fclose(slot->file);
  slot->file = nullptr;
}

// Takes the slot with this name, else a free one, else the closed one unused for longest; only
// when all are open does it close the one unused for longest. The result is never null, but may
// still carry another file's name, which OpenSlot replaces.
Slot* FindSlot(LogState* s, const char* name) {
  for (Slot& slot : s->slots)
    if (slot.name && strcmp(slot.name, name) == 0) return &slot;
  for (Slot& slot : s->slots)
    if (!slot.name) return &slot;
  uint32_t now = Now();
  Slot* oldestClosed = nullptr;
  Slot* oldestOpen = nullptr;
  for (Slot& slot : s->slots) {
    Slot*& oldest = slot.file ? oldestOpen : oldestClosed;
    // Ages are compared rather than times, so the order stays right when the clock wraps.
    if (!oldest || now - slot.lastWrite > now - oldest->lastWrite) oldest = &slot;
  }
  if (oldestClosed) return oldestClosed;
  CloseSlot(oldestOpen);
  return oldestOpen;
}

// Appends the file name part, expanding %T, %Y and %%; false when it does not fit whole.
bool AppendName(char* out, uint32_t size, const char* name, int64_t startTime) {
  Time::CalendarTime c;
  Time::ToCalendar(startTime, &c);
  uint32_t length = static_cast<uint32_t>(strlen(out));
  const char* p = name;
  // More than 20 bytes must be left at each step, which covers the longest expansion, the 13
  // characters of %T and the closing null. A name stopped by this limit makes the result false.
  while (*p && size - length > 20) {
    if (*p != '%') {
      out[length++] = *p++;
      continue;
    }
    char kind = p[1];
    // A single % at the end of the name is dropped and does not count as a failure.
    if (!kind) {
      ++p;
      break;
    }
    p += 2;
    // For a start on 5 March 2024 at 14:07:09, %T gives 240305-140709 and %Y gives 240305. Both
    // use the start of the log system, so a name leads to the same file for the whole run. Another
    // letter after % is dropped along with it.
    if (kind == 'T')
      length += static_cast<uint32_t>(snprintf(out + length, size - length, "%02d%02d%02d-%02d%02d%02d",
                                               c.year % 100, c.month, c.day, c.hour, c.minute, c.second));
    else if (kind == 'Y')
      length += static_cast<uint32_t>(
          snprintf(out + length, size - length, "%02d%02d%02d", c.year % 100, c.month, c.day));
    else if (kind == '%')
      out[length++] = '%';
  }
  out[length] = '\0';
  return *p == '\0';
}

// Puts the channel's folder, the directory part of fileName and the expanded name together in out.
// An absolute fileName ignores the folder. False when a part does not fit, so no shortened path is
// used.
bool BuildPath(LogState* s, uint32_t channel, const char* fileName, char* out, uint32_t size,
               bool createFolders) {
  char name[kPathSize];
  if (!File::ToPosixPathChecked(fileName, name, sizeof name)) return false;
  char* slash = strrchr(name, '/');
  const char* namePart = name;
  const char* dirPart = nullptr;
  if (slash) {
    *slash = '\0';
    dirPart = name;
    namePart = slash + 1;
  }
  bool absolute = slash && name == slash;  // "/x.log": the directory part is the root
  absolute = absolute || (dirPart && dirPart[0] == '/');

  const Channel& own = s->channels[channel];
  const Channel& zero = s->channels[0];
  char folder[kPathSize] = "";
  if (!absolute) {
    const char* chosen = own.folder ? own.folder : zero.folder;
    // A relative channel folder goes below channel 0's absolute one. No separator is put in, so
    // folders need their closing slash: "/logs/" and "net/" give "/logs/net/".
    if (channel != 0 && own.folder && own.folder[0] != '/' && zero.folder && zero.folder[0] == '/') {
      if (snprintf(folder, 513, "%s%s", zero.folder, own.folder) >= 513) return false;
    } else if (chosen && String::Copy(folder, chosen, sizeof folder) != strlen(chosen)) {
      return false;
    }
  }
  int n = dirPart ? snprintf(out, size, "%s%s/", folder, dirPart) : snprintf(out, size, "%s", folder);
  if (n < 0 || static_cast<uint32_t>(n) >= size) return false;
  // Done before the name is added, while out is still only the folder.
  if (createFolders && out[0]) File::CreateDirectory(out, true);
  if (!AppendName(out, size, namePart, s->startTime)) return false;
  File::ToPosixPath(out, out, size);
  return true;
}

void WriteHeader(FILE* file, HeaderMaker maker) {
  if (!maker) return;
  char* header = maker();
  if (!header) return;
  fputs(header, file);
  Memory::FreePlain(header);
}

// On success slot->file is open and its header written. The name is kept as the caller gave it,
// since FindSlot compares that form, and the expanded path beside it.
bool OpenSlot(LogState* s, Slot* slot, const char* fileName, uint32_t channel, bool forceAppend) {
  if (slot->file && slot->forcedAppend == forceAppend) return true;
  CloseSlot(slot);
  slot->forcedAppend = forceAppend;
  char path[kPathSize];
  if (!BuildPath(s, channel, fileName, path, sizeof path, true)) return false;
  // The old texts are let go first, so a rebuild of the pool does not carry them along.
  slot->name = nullptr;
  slot->path = nullptr;
  slot->name = PoolStore(s, fileName);
  if (!slot->name) return false;
  // This call may rebuild the pool; the name just stored survives because slot->name already
  // points to it.
  slot->path = PoolStore(s, path);
  if (!slot->path) {
    // Without a name the slot counts as free again.
    slot->name = nullptr;
    return false;
  }
  uint32_t now = Now();
  slot->openedAt = now;
  slot->lastWrite = now;
  slot->channel = channel;

  const Channel& own = s->channels[channel];
  const Channel& zero = s->channels[0];
  const char* mode = forceAppend ? "ab" : (own.mode ? own.mode : zero.mode);
  if (!mode) return false;
  bool existed = false;
  slot->file = OpenLogFile(path, mode, &existed);
  if (!slot->file) return false;
  // A file opened without append has been emptied, so it gets a header like a new one.
  if (mode[0] != 'a') existed = false;
  // The first open through a slot writes the new-file header even when the file was already there,
  // which marks the start of a run. Later opens write a header only if the file had vanished or
  // was emptied.
  if (!slot->headerWritten) {
    WriteHeader(slot->file, own.newFileHeader ? own.newFileHeader : zero.newFileHeader);
    slot->headerWritten = 1;
  } else if (!existed) {
    WriteHeader(slot->file, own.recreatedHeader ? own.recreatedHeader : zero.recreatedHeader);
  }
  return true;
}

// Closes files past either limit; with forced set it closes them all and ignores now.
void CloseIdleFiles(LogState* s, uint32_t now, bool forced) {
  const Channel& zero = s->channels[0];
  for (Slot& slot : s->slots) {
    if (!slot.file) continue;
    if (forced) {
      CloseSlot(&slot);
      continue;
    }
    const Channel& own = slot.channel < s->channelCount ? s->channels[slot.channel] : zero;
    uint32_t maxOpen = own.maxOpenTime ? own.maxOpenTime : zero.maxOpenTime;
    uint32_t maxIdle = own.maxIdleTime ? own.maxIdleTime : zero.maxIdleTime;
    if (now - slot.openedAt > maxOpen || now - slot.lastWrite > maxIdle) CloseSlot(&slot);
  }
}

// The argument is the start in milliseconds, taken when the log system started.
uint32_t FlushMain(uintptr_t start) {
  uint32_t lastCheck = static_cast<uint32_t>(start);
  while (gRunState.load() == 1) {
    Thread::WaitEventTimeout(kWakeIntervalMs, &gWake);
    // Tested again after the wait, so Shutdown does not have to sit through another check.
    if (gRunState.load() != 1) break;
    uint32_t now = Now();
    if (now - lastCheck <= kCheckIntervalMs) continue;
    // Fails if Shutdown has begun since the test above, and gState is then not touched.
    if (Lock(0)) {
      CloseIdleFiles(gState, now, false);
      Unlock();
    }
    lastCheck = now;
    gFlushChecks.fetch_add(1);
  }
  gThreadFinished.store(true);
  return 0;
}

// Under the lock, state 0: makes the state and the channels and starts the flush thread.
bool Start() {
  auto* s = static_cast<LogState*>(Memory::RawAllocate(sizeof(LogState)));
  if (!s) return false;
  memset(s, 0, sizeof *s);
  s->startTime = Time::GetTimestamp();
  if (!MakeChannels(s)) {
    Memory::FreePlain(s);
    return false;
  }
  gState = s;
  Thread::CreateEvent(&gWake);
  // Set before the thread is created, since FlushMain would leave its loop at once on any other
  // value.
  gRunState.store(1);
  gThreadStarted.store(true);
  gThreadFinished.store(false);
  // Logging works without the thread too; files are then closed only when their slot is needed or
  // at Shutdown.
  if (!Thread::CreateThread(FlushMain, Now(), &s->flushThread, "", 0, kFlushStackSize)) gThreadStarted.store(false);
  return true;
}

void FreeState(LogState* s) {
  for (uint32_t i = 0; i < s->channelCount; ++i) Memory::FreePlain(s->channels[i].folder);
  Memory::FreePlain(s->channels);
  Memory::FreePlain(s->pool);
  Memory::FreePlain(s);
}

struct LogModule {
  Using::ModuleRegistration registration{"Kestrune::Log", &Shutdown};
  LogModule() { Using::AddDependency("Kestrune::Log", "Kestrune::Time"); }
};
LogModule gLogModule;

}  // namespace

// On true the caller holds the mutex, gState is set and channel is a valid index, and Unlock must
// follow. On false nothing is held. The mutex is recursive, so a header maker may itself log.
bool Lock(uint32_t channel) {
  if (channel >= kMaxChannels) return false;
  Thread::LockMutex(&gMutex);
  int32_t state = gRunState.load();
  // The order matters: after a shutdown nothing is started again, and EnsureChannel needs the
  // state that Start makes.
  if (state < 0 || (state == 0 && !Start()) || !EnsureChannel(gState, channel)) {
    Thread::UnlockMutex(&gMutex);
    return false;
  }
  return true;
}

void Unlock() { Thread::UnlockMutex(&gMutex); }

void Write(uint32_t channel, const char* fileName, const char* format, va_list args) {
  if (!fileName || !format || !Lock(channel)) return;
  LogState* s = gState;
  const Channel& own = s->channels[channel];
  const Channel& zero = s->channels[0];
  // Disabling channel 0 silences every channel.
  if (!own.disabled && !zero.disabled) {
    Slot* slot = FindSlot(s, fileName);
    if (OpenSlot(s, slot, fileName, channel, false)) {
      // OpenSlot may have grown the table (a header maker that logs to a new channel).
      const Channel& ownNow = s->channels[channel];
      if (!ownNow.noTimePrefix && !s->channels[0].noTimePrefix) {
        Time::CalendarTime c;
        Time::ToCalendar(Time::GetTimestamp(), &c);
        fprintf(slot->file, "%02d:%02d:%02d.%04d ", c.hour, c.minute, c.second, c.nanosecond / 100000);
      }
      vfprintf(slot->file, format, args);
      // On disk at once (no fsync): the last lines before a crash must not stay in the buffer.
      fflush(slot->file);
      slot->lastWrite = Now();
    }
  }
  Unlock();
}

void Printf(uint32_t channel, const char* fileName, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(channel, fileName, format, args);
  va_end(args);
}

// A null or zero value puts most options back to channel 0's setting. The open mode is kept as a
// pointer, so its text must outlive its use, while the folder is copied.
void SetOption(uint32_t channel, uint32_t option, uintptr_t value) {
  if (!Lock(channel)) return;
  Channel& c = gState->channels[channel];
  switch (option) {
    case kOptionOpenMode: c.mode = reinterpret_cast<const char*>(value); break;
    case kOptionNewFileHeader: c.newFileHeader = reinterpret_cast<HeaderMaker>(value); break;
    case kOptionRecreatedHeader: c.recreatedHeader = reinterpret_cast<HeaderMaker>(value); break;
    case kOptionDisabled: c.disabled = static_cast<uint8_t>(value); break;
    case kOptionNoTimePrefix: c.noTimePrefix = static_cast<uint8_t>(value); break;
    case kOptionMaxOpenTime: c.maxOpenTime = static_cast<uint32_t>(value); break;
    case kOptionMaxIdleTime: c.maxIdleTime = static_cast<uint32_t>(value); break;
    case kOptionFolder: {
      char* copy = CopyFolder(reinterpret_cast<const char*>(value));
      // The old folder is freed only after the copy is made, so value may even be the current
      // folder.
      Memory::FreePlain(c.folder);
      c.folder = copy;
      break;
    }
    default: break;
  }
  Unlock();
}

// The exchange lets only one caller do the work. Called before any start it still leaves -1, and
// the log can then no longer start.
void Shutdown() {
  int32_t previous = gRunState.exchange(-1);
  if (previous != 1) return;
  Thread::SignalEvent(&gWake);
  LogState* s = gState;
  if (gThreadStarted.load() && s->flushThread) {
    // Joined without holding gMutex, because the flush thread may be waiting for it in Lock and
    // the two would block each other.
    Thread::JoinThread(s->flushThread);
    Thread::ReleaseThread(s->flushThread);
    s->flushThread = nullptr;
  }
  // A writer in progress finishes first.
  Thread::LockMutex(&gMutex);
  CloseIdleFiles(s, 0, true);
  gState = nullptr;
  FreeState(s);
  Thread::UnlockMutex(&gMutex);
  Thread::CloseEvent(&gWake);
}

namespace Testing {

void SetClock(MillisecondClock clock) { gClock.store(clock); }

uint32_t FlushCheckCount() { return gFlushChecks.load(); }

// Looks for the name as it was passed to Write, not for the expanded path.
bool IsOpen(const char* fileName) {
  Thread::ScopedLock lock(&gMutex);
  if (!gState || !fileName) return false;
  for (const Slot& slot : gState->slots)
    if (slot.name && strcmp(slot.name, fileName) == 0) return slot.file != nullptr;
  return false;
}

// Brings the run state back to 0, so that the next Lock starts with new state, channels and
// thread.
void Reset() {
  Shutdown();
  Thread::ScopedLock lock(&gMutex);
  gRunState.store(0);
  gThreadStarted.store(false);
  gThreadFinished.store(false);
}

}  // namespace Testing

}  // namespace Kestrune::Log
