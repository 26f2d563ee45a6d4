// A launcher for the channel tests: listens on 127.0.0.1 at a free port, writes the port into a file,
// takes one connection from an installer, answers its hello and its requests as its arguments say,
// sends its own messages after chosen ones, and logs every message it receives, one line each.
//
// It frames the stream with its own code, independent of the installer's channel library.
//
//   --port-file PATH   where the port goes (written whole, then renamed into place)
//   --log PATH         the message log
//   --hello MODE       good (52 zero bytes), badtype (type 5), toolong (53 bytes), never
//   --answer MODE      for requests that want a reply: good, refuse (status 1), late, never, badtype
//   --late-ms N        the delay of the late answers
//   --after N ACTION   after the N-th message following the hello: stop, toggle, other, header53,
//                      longpayload, bigsize, close (repeatable)
//   --user UID         run under that user (needs root); the listening socket is made afterwards
//   --dual-stack       listen on "::" with IPV6_V6ONLY off (IPv4 peers arrive as mapped addresses)
//   --record PATH      every byte sent after the hello answer is also written there (fuzz seeds)
//
// A log line: "type=8001 flags=1 params=1001,42,0,0,0,0,0 serial=1 socket=0 size=0 slot=0 payload=".
// A unit that breaks the framing is logged as "badframe ..." and ends the program with code 4.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Options {
  std::string portFile;
  std::string logPath;
  std::string hello = "good";
  std::string answer = "good";
  int lateMs = 500;
  std::vector<std::pair<int, std::string>> actions;
  long user = -1;
  bool dualStack = false;
  std::string recordPath;
};

FILE* gLog = nullptr;
FILE* gRecord = nullptr;

void Log(const std::string& line) {
  if (gLog == nullptr) return;
  std::fprintf(gLog, "%s\n", line.c_str());
  std::fflush(gLog);
}

bool ReadExact(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(fd, bytes + done, size - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool WriteExact(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (gRecord != nullptr) {
    std::fwrite(bytes, 1, size, gRecord);
    std::fflush(gRecord);
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t put = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool ReadUnit(int fd, std::vector<uint8_t>* unit) {
  uint32_t length = 0;
  if (!ReadExact(fd, &length, 4)) return false;
  if (length > 64u * 1024u * 1024u) {
    Log("badframe length=" + std::to_string(length));
    std::exit(4);
  }
  unit->assign(length, 0);
  return ReadExact(fd, unit->data(), length);
}

bool WriteUnit(int fd, const void* data, uint32_t size) {
  return WriteExact(fd, &size, 4) && WriteExact(fd, data, size);
}

struct Header {
  uint8_t bytes[52] = {};
  void Set16(size_t offset, uint16_t value) { std::memcpy(bytes + offset, &value, 2); }
  void Set32(size_t offset, uint32_t value) { std::memcpy(bytes + offset, &value, 4); }
  uint32_t Get32(size_t offset) const {
    uint32_t value = 0;
    std::memcpy(&value, bytes + offset, 4);
    return value;
  }
  uint16_t Get16(size_t offset) const {
    uint16_t value = 0;
    std::memcpy(&value, bytes + offset, 2);
    return value;
  }
};

bool SendHeader(int fd, uint16_t type, uint8_t flags, uint32_t param0, uint32_t serial) {
  Header header;
  header.bytes[1] = flags;
  header.Set16(4, type);
  header.Set32(8, param0);
  header.Set32(36, serial);
  return WriteUnit(fd, header.bytes, 52);
}

std::string Hex(const std::vector<uint8_t>& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t byte : data) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// false when the connection is to end.
bool RunAction(int fd, const std::string& action) {
  Log("action " + action);
  if (action == "stop") return SendHeader(fd, 0x8002, 0, 0, 0);
  if (action == "toggle") return SendHeader(fd, 0x8005, 0, 0, 0);
  if (action == "other") return SendHeader(fd, 0x9999, 0, 0, 0);
  if (action == "header53") {
    uint8_t bytes[53] = {};
    return WriteUnit(fd, bytes, 53);
  }
  if (action == "longpayload") {
    Header header;
    header.Set16(4, 0x9999);
    header.Set32(44, 4);
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    return WriteUnit(fd, header.bytes, 52) && WriteUnit(fd, payload, 8);
  }
  if (action == "bigsize") {
    Header header;
    header.Set16(4, 0x9999);
    header.Set32(44, 10u * 1024u * 1024u);
    return WriteUnit(fd, header.bytes, 52);
  }
  if (action == "close") return false;
  return true;
}

void Answer(int fd, const Options& options, uint32_t serial) {
  if (options.answer == "never") return;
  if (options.answer == "late") std::this_thread::sleep_for(std::chrono::milliseconds(options.lateMs));
  const uint16_t type = options.answer == "badtype" ? 0x1234 : 0x7001;
  const uint32_t status = options.answer == "refuse" ? 1 : 0;
  SendHeader(fd, type, 2, status, serial);
}

int Serve(int fd, const Options& options) {
  std::vector<uint8_t> unit;
  if (!ReadUnit(fd, &unit)) return 0;
  Header hello;
  std::memcpy(hello.bytes, unit.data(), std::min<size_t>(unit.size(), 52));
  Log("hello length=" + std::to_string(unit.size()) + " type=" + std::to_string(hello.Get16(4)));
  if (options.hello == "good") {
    uint8_t zeros[52] = {};
    WriteUnit(fd, zeros, 52);
  } else if (options.hello == "badtype") {
    Header answer;
    answer.Set16(4, 5);
    WriteUnit(fd, answer.bytes, 52);
  } else if (options.hello == "toolong") {
    uint8_t zeros[53] = {};
    WriteUnit(fd, zeros, 53);
  }
  int count = 0;
  if (!options.recordPath.empty()) gRecord = std::fopen(options.recordPath.c_str(), "wb");
  for (;;) {
    if (!ReadUnit(fd, &unit)) {
      Log("end");
      return 0;
    }
    if (unit.size() != 52) {
      Log("badframe header=" + std::to_string(unit.size()));
      return 4;
    }
    Header header;
    std::memcpy(header.bytes, unit.data(), 52);
    const uint32_t size = header.Get32(44);
    std::vector<uint8_t> payload;
    if (size != 0) {
      if (!ReadUnit(fd, &payload)) {
        Log("end");
        return 0;
      }
      if (payload.size() != size) {
        Log("badframe payload=" + std::to_string(payload.size()) + " size=" + std::to_string(size));
        return 4;
      }
    }
    char line[256];
    std::snprintf(line, sizeof line, "type=%x flags=%u params=%u,%u,%u,%u,%u,%u,%u serial=%u socket=%u size=%u slot=%u payload=",
                  header.Get16(4), header.bytes[1], header.Get32(8), header.Get32(12), header.Get32(16),
                  header.Get32(20), header.Get32(24), header.Get32(28), header.Get32(32), header.Get32(36),
                  header.Get32(40), size, header.Get32(48));
    Log(line + Hex(payload));
    ++count;
    if ((header.bytes[1] & 1) != 0) Answer(fd, options, header.Get32(36));
    for (const auto& [after, action] : options.actions) {
      if (after == count && !RunAction(fd, action)) return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--port-file") options.portFile = next();
    else if (arg == "--log") options.logPath = next();
    else if (arg == "--hello") options.hello = next();
    else if (arg == "--answer") options.answer = next();
    else if (arg == "--late-ms") options.lateMs = std::atoi(next().c_str());
    else if (arg == "--record") options.recordPath = next();
    else if (arg == "--user") options.user = std::atol(next().c_str());
    else if (arg == "--dual-stack") options.dualStack = true;
    else if (arg == "--after") {
      const int after = std::atoi(next().c_str());
      options.actions.emplace_back(after, next());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (!options.logPath.empty()) gLog = std::fopen(options.logPath.c_str(), "w");
  if (options.user >= 0 && (::setgid(static_cast<gid_t>(options.user)) != 0 || ::setuid(static_cast<uid_t>(options.user)) != 0)) {
    return 5;
  }
  int listener = -1;
  uint16_t port = 0;
  if (options.dualStack) {
    listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    if (listener < 0 || ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 3;
    }
    port = ntohs(address.sin6_port);
  } else {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 3;
    }
    port = ntohs(address.sin_port);
  }
  const std::string temporary = options.portFile + ".tmp";
  FILE* portFile = std::fopen(temporary.c_str(), "w");
  if (portFile == nullptr) return 3;
  std::fprintf(portFile, "%u\n", port);
  std::fclose(portFile);
  std::rename(temporary.c_str(), options.portFile.c_str());
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, 30000) != 1) return 3;
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return 3;
  const int result = Serve(fd, options);
  ::close(fd);
  ::close(listener);
  if (gLog != nullptr) std::fclose(gLog);
  return result;
}
