// A station port on an opened adapter for the OID handlers, and query requests over buffers that show what was
// written past the length given.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ports/port.h"
#include "tests/ports/port_fixture.h"
#include "wdi/oid_entry.h"

namespace vk::ports_test {

struct Query {
  std::vector<uint8_t> buffer;
  NDIS_OID_REQUEST request{};
  Query(ULONG oid, ULONG length, ULONG port = 0) : buffer(length + 8, 0xEE) {
    request.RequestType = NdisRequestQueryInformation;
    request.PortNumber = port;
    request.DATA.QUERY_INFORMATION.Oid = oid;
    request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.data();
    request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
  }
  ULONG Written() const { return request.DATA.QUERY_INFORMATION.BytesWritten; }
  ULONG Needed() const { return request.DATA.QUERY_INFORMATION.BytesNeeded; }
  ULONG U32(size_t at = 0) const {
    ULONG v;
    std::memcpy(&v, buffer.data() + at, 4);
    return v;
  }
  // Nothing was written past the length the request gave.
  bool TailIntact(ULONG length) const {
    for (size_t i = length; i < buffer.size(); i++)
      if (buffer[i] != 0xEE) return false;
    return true;
  }
};

class OidPort : public WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = AddPort(Adapter(), 0);
    ASSERT_NE(port_, nullptr);
  }
  void TearDown() override {
    RemovePort(Adapter(), port_);
    WdiAdapter::TearDown();
  }
  PMP_PORT port_ = nullptr;
};

// One query row: the OID asked with a buffer of `length` bytes and what it must answer.
struct OidRow {
  const char* what;
  ULONG oid;
  ULONG length;
  NDIS_STATUS status;
  ULONG written;
  ULONG needed;
};

// Asks each row of a table on `port` and checks status, counts and the bytes after the buffer.
template <size_t N>
void ExpectQueryRows(PMP_PORT port, const OidRow (&rows)[N]) {
  for (const OidRow& r : rows) {
    Query q(r.oid, r.length);
    EXPECT_EQ(MpQueryInformation(port, &q.request), r.status) << r.what;
    EXPECT_EQ(q.Written(), r.written) << r.what;
    EXPECT_EQ(q.Needed(), r.needed) << r.what;
    EXPECT_TRUE(q.TailIntact(r.length)) << r.what;
  }
}

}  // namespace vk::ports_test
