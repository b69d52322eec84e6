// The GNSS driver's requests as the service reads them, and the reply built from what was read.
#include "fuzz/fuzz_support.h"
#include "gnsshelper/gnss_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::Input input;
  gnss::Request req;
  if (!gnss::ParseRequest(data, (DWORD)size, &req)) return 0;
  UCHAR reply[gnss::kStatusReplySize];
  gnss::ReplyConnection conn{0x1234, gnss::MapConnectionKind(req.kind), 1, req.name};
  gnss::BuildStatusReply(reply, req, 1, conn);
  return reply[8] == (UCHAR)req.type ? 0 : 1;
}
