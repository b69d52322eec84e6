// A medium on a fresh simulated clock, and a test radio: a participant that records what it hears and the outcome
// of what it sends, as the firmware's radio would plug in.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "sim/air/medium.h"

namespace air_test {

using namespace vk::air;

inline Bytes Hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return b;
}

class TestRadio : public Participant {
 public:
  struct Heard {
    Bytes mpdu;
    RxInfo rx;
  };
  TestRadio(Medium& m, std::string name, Channel ch, Mac address = {}) : m_(m) {
    m_.Attach(this, std::move(name), ch);
    if (address != Mac{}) m_.AddAddress(this, address);
  }
  ~TestRadio() override { m_.Detach(this); }
  void OnReceive(const Bytes& mpdu, const RxInfo& rx) override {
    std::lock_guard<std::mutex> lk(mu_);
    heard_.push_back({mpdu, rx});
  }
  void OnTxStatus(const TxStatus& s) override {
    std::lock_guard<std::mutex> lk(mu_);
    status_.push_back(s);
  }
  std::vector<Heard> heard() {
    std::lock_guard<std::mutex> lk(mu_);
    return heard_;
  }
  // Frames heard of one management subtype.
  std::vector<Heard> heard_mgmt(uint8_t subtype) {
    std::vector<Heard> out;
    for (auto& h : heard()) {
      auto f = ParseFrame(h.mpdu);
      if (f && f->type == kMgmt && f->subtype == subtype) out.push_back(h);
    }
    return out;
  }
  std::vector<TxStatus> status() {
    std::lock_guard<std::mutex> lk(mu_);
    return status_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    heard_.clear();
    status_.clear();
  }

 private:
  Medium& m_;
  std::mutex mu_;
  std::vector<Heard> heard_;
  std::vector<TxStatus> status_;
};

class AirTest : public ::testing::Test {
 protected:
  static void AdvanceMs(uint64_t ms) { vk::kernel::AdvanceMs(ms); }
  struct FreshClock {
    FreshClock() { vk::kernel::Reset(vk::kernel::ClockMode::Simulated); }
  } clock_;  // before the medium: its timer lives on this clock
  Medium air_;
};

}  // namespace air_test
