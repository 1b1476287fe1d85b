// Refresh-token rotation against the real server (SQLite, and PostgreSQL in
// the second pass): a used token still works for a device that lost the
// reply, until the token issued from it is used; presented after that it is
// taken for stolen, answered 401, and every token of its family is revoked,
// while the user's other sessions keep working.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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
  // The reply was lost: the same token again gives another pair, which
  // replaces the one that never arrived.
  TestSession b2 = Refresh(port, a);
  ASSERT_TRUE(b2.ok()) << b2.body;
  EXPECT_NE(b2.refreshToken, b.refreshToken);
  // The device goes on with b2: now a has a used successor.
  TestSession c = Refresh(port, b2.refreshToken);
  ASSERT_TRUE(c.ok()) << c.body;

  struct Step {
    std::string name, token;
    int status;
  } steps[] = {
      // a after its successor was used: theft, the family goes.
      {"a replayed", a, 401},
      {"c, the family's newest", c.refreshToken, 401},
      {"b, the replaced sibling", b.refreshToken, 401},
      {"b2, used once", b2.refreshToken, 401},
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

// One live successor per token, through the real server. Each case starts
// from a fresh login "a" and runs refreshes in order: present one token,
// keep what comes back under a name, expect a status.
TEST(RefreshFamily, OneLiveSuccessorPerToken) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  const int port = srv.port();
  struct Step {
    const char* present;
    const char* keep;
    int status;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a retry after a lost reply",
       {{"a", "lost", 200}, {"a", "b", 200}, {"b", "c", 200}, {"c", "d", 200}, {"lost", "x", 401}, {"d", "y", 401}}},
      {"a retry after the successor was used",
       {{"a", "b", 200}, {"b", "c", 200}, {"a", "x", 401}, {"c", "y", 401}}},
      {"a thief and the owner interleaving",
       {{"a", "owner1", 200}, {"a", "thief1", 200}, {"owner1", "owner2", 401}, {"thief1", "thief2", 401}}},
      {"the thief refreshing after the owner's retry",
       {{"a", "thief1", 200}, {"a", "owner1", 200}, {"owner1", "owner2", 200}, {"thief1", "x", 401},
        {"owner2", "y", 401}}},
      {"two tabs presenting one token one after the other",
       {{"a", "tab1", 200}, {"a", "tab2", 200}, {"tab1", "x", 401}, {"tab2", "y", 401}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSession login = AdminLogin(port);
    ASSERT_TRUE(login.ok()) << login.body;
    std::map<std::string, std::string> tokens{{"a", login.refreshToken}};
    for (const Step& st : c.steps) {
      SCOPED_TRACE(std::string(st.present) + " -> " + st.keep);
      TestSession r = Refresh(port, tokens.at(st.present));
      EXPECT_EQ(r.status, st.status) << r.body;
      if (r.ok()) tokens[st.keep] = r.refreshToken;
    }
  }
  // Sessions of other logins are untouched by all of it.
  TestSession other = AdminLogin(port);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(Refresh(port, other.refreshToken).ok());
}

}  // namespace
}  // namespace pelnik::testing
