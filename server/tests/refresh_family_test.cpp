// Refresh-token rotation against the real server (SQLite, and PostgreSQL in
// the second pass): a used token still works for a device that lost the
// reply, until the token issued from it is used; presented after that it is
// taken for stolen, answered 401, and every token of its family is revoked,
// while the user's other sessions keep working.
#include <gtest/gtest.h>

#include <string>

#include "support/accounts_helpers.h"
#include "support/server_process.h"

namespace pelnik::testing {
namespace {

TEST(RefreshFamily, ReuseAfterTheSuccessorWasUsedRevokesTheFamily) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  const int port = srv.port();
  TestSession login = AdminLogin(port);
  ASSERT_TRUE(login.ok()) << login.body;
  TestSession other = AdminLogin(port);  // another device: its own family
  ASSERT_TRUE(other.ok()) << other.body;

  const std::string a = login.refreshToken;
  TestSession b = Refresh(port, a);
  ASSERT_TRUE(b.ok()) << b.body;
  // The reply was lost: the same token again gives another pair.
  TestSession b2 = Refresh(port, a);
  ASSERT_TRUE(b2.ok()) << b2.body;
  EXPECT_NE(b2.refreshToken, b.refreshToken);
  // The device goes on with b: now a has a used successor.
  TestSession c = Refresh(port, b.refreshToken);
  ASSERT_TRUE(c.ok()) << c.body;

  struct Step {
    std::string name, token;
    int status;
  } steps[] = {
      // a after its successor was used: theft, the family goes.
      {"a replayed", a, 401},
      {"c, the family's newest", c.refreshToken, 401},
      {"b2, a sibling never used", b2.refreshToken, 401},
      {"b, used once", b.refreshToken, 401},
      {"a once more", a, 401},
  };
  for (const auto& s : steps) {
    TestSession r = Refresh(port, s.token);
    EXPECT_EQ(r.status, s.status) << s.name << ": " << r.body;
    if (s.status == 401) EXPECT_NE(r.body.find("\"refresh_invalid\""), std::string::npos) << r.body;
  }
  // The other session was never part of it.
  TestSession o = Refresh(port, other.refreshToken);
  EXPECT_TRUE(o.ok()) << o.body;
  TestSession o2 = Refresh(port, o.refreshToken);
  EXPECT_TRUE(o2.ok()) << o2.body;
}

}  // namespace
}  // namespace pelnik::testing
