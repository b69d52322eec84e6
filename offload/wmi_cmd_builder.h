// A WMI command filled in place: a zeroed buffer of a fixed length whose little-endian words and byte runs are
// written at offsets from the start of the TLV block, then sent. Writes outside the length are ignored, so a
// builder sized once can never run past its buffer.
#pragma once

#include <cstring>

#include "offload/wmi_unified.h"

class WmiCmd {
 public:
  WmiCmd(wmi_handle* wmi, ULONG length) : wmi_(wmi), length_(length), buf_(wmi_buf_alloc(wmi, length)) {}
  ~WmiCmd() {
    if (buf_ != nullptr) wmi_buf_free(buf_);
  }
  WmiCmd(const WmiCmd&) = delete;
  WmiCmd& operator=(const WmiCmd&) = delete;

  bool ok() const { return buf_ != nullptr; }
  ULONG length() const { return length_; }
  void Put(ULONG offset, ULONG value) { PutBytes(offset, &value, 4); }
  void PutBytes(ULONG offset, const void* data, ULONG n) {
    if (buf_ == nullptr || data == nullptr || offset > length_ || n > length_ - offset) return;
    std::memcpy(buf_->data + offset, data, n);
  }
  // The channel consumes the buffer whatever the result.
  ULONG Send(ULONG id) {
    wmi_buf_t buf = buf_;
    buf_ = nullptr;
    return wmi_unified_cmd_send(wmi_, buf, length_, id);
  }

 private:
  wmi_handle* wmi_;
  ULONG length_;
  wmi_buf_t buf_;
};
