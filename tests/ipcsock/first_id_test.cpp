// The first socket of a process has id 1 (its own executable: ids only grow within a process).
#include "tests/ipcsock/router_fixture.h"

namespace {

class FirstSocket : public zsock_test::RouterTest {};

TEST_F(FirstSocket, HasIdOneAndIdsOnlyGrow) {
  LONG first = Socket();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(zclose(first), 0);
  sockets_.clear();
  EXPECT_EQ(Socket(), 2) << "a closed socket's id is not given again";
}

}  // namespace
