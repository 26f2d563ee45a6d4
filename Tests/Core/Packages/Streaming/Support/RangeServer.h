// A scripted range server for the streaming tests: answers ranged GETs of one file from memory (or
// fails or stalls, as its mode says) and records every request.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/FaultServer.h"

namespace StreamingTest {

class RangeServer {
 public:
  enum class Mode { kServe, kError500, kStall };
  explicit RangeServer(std::string data) : data_(std::move(data)) {}
  // The bytes served from now on (same size or not).
  void SetData(std::string data) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    data_ = std::move(data);
  }
  bool Start() {
    return server_.Start([this](const RecordedRequest& r) { return Answer(r); });
  }
  void SetMode(Mode mode) { mode_.store(mode); }
  std::string Location() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/"; }
  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server_.Requests()) out.push_back(r.Header("Range"));
    return out;
  }
  size_t Count() const { return server_.Requests().size(); }
  void Stop() { server_.Stop(); }

 private:
  FaultReply Answer(const RecordedRequest& r) {
    if (mode_.load() == Mode::kError500) return {HttpResponse(500, "no"), FaultReply::After::kClose};
    if (mode_.load() == Mode::kStall) return {"", FaultReply::After::kStall};
    std::lock_guard<std::mutex> lock(dataMutex_);
    unsigned long long first = 0, last = 0;
    if (sscanf(r.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last) != 2 || first > last ||
        last >= data_.size())
      return {HttpResponse(416, ""), FaultReply::After::kClose};
    const std::string range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                              std::to_string(data_.size()) + "\r\n";
    return {HttpResponse(206, data_.substr(first, last - first + 1), range), FaultReply::After::kClose};
  }
  std::mutex dataMutex_;
  std::string data_;
  std::atomic<Mode> mode_{Mode::kServe};
  FaultServer server_;
};

}  // namespace StreamingTest
