// The buffer data accessor on plain and pooled buffers.
#include <gtest/gtest.h>

#include "umac/mgmt/wbuf_header.h"

namespace {

TEST(WbufHeader, PlainAndPooledBuffers) {
  static UCHAR block[256];
  static UCHAR pages[4096];
  wbuf b{};
  b.data = block + 16;
  NET_BUFFER_LIST nbl{};
  b.owner = &nbl;  // a list pointer happens to be set: a plain buffer still answers its data pointer
  EXPECT_EQ(wbuf_header(&b), block + 16);

  MDL mdl{};
  mdl.StartVa = pages;
  mdl.ByteCount = sizeof(pages);
  NET_BUFFER nb{};
  nb.MdlChain = &mdl;
  nb.DataOffset = 64;
  nbl.FirstNetBuffer = &nb;
  b.nbuf.pool = (yvf_nbuf_pool*)&nbl;  // any pool marks the buffer as pooled
  PUCHAR first = wbuf_header(&b);
  EXPECT_EQ(first, pages + 64);
  EXPECT_TRUE(mdl.MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
  mdl.StartVa = nullptr;  // a second call takes the mapped address, not a new mapping
  EXPECT_EQ(wbuf_header(&b), first);

  nbl.FirstNetBuffer = nullptr;
  EXPECT_EQ(wbuf_header(&b), nullptr);
}

}  // namespace
