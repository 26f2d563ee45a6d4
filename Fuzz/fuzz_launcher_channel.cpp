// Feeds a byte stream, as a launcher would send it after the hello, into the channel's read loop over a
// socket pair: units with their lengths, headers, payloads, replies matched to a pending request, and
// the installer client's handler for everything else. Seeds in corpus/fuzz_launcher_channel/ are
// streams recorded from the tests' launcher program.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "../Tests/Shared/CommChannel/FakeChannelClock.h"
#include "Shared/CommChannel/InstallerCommClient.h"
#include "Shared/CommChannel/QVccTesting.h"

namespace {

struct CountingOwner : CommChannel::ClientOwner {
  uint32_t calls = 0;
  void OnRemoteStop() override { ++calls; }
  void ToggleWindow() override { ++calls; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole stream must fit in the socket pair's buffer, since it is written before reading starts.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t put = write(fds[1], data + written, size - written);
    if (put <= 0) break;
    written += static_cast<size_t>(put);
  }
  shutdown(fds[1], SHUT_WR);
  FakeChannelClock clock(1000000);
  CountingOwner owner;
  {
    CommChannel::CClientChannel channel;
    channel.SetClock(&clock);
    channel.SetHandler(&CommChannel::InstallerCommClient::OnMessage, &owner);
    CommChannel::CommBuf reply;
    (void)CommChannel::CommChannelTesting::TakeEntry(channel, &reply);
    // Returns once the stream has ended or broke the framing; the loop closes fds[0].
    CommChannel::CommChannelTesting::RunReadLoop(channel, fds[0]);
    CommChannel::FreePayload(&reply);
  }
  close(fds[1]);
  return 0;
}
