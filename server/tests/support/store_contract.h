// The behaviour every Store back-end must show, as one parameterised suite.
// A back-end's test file instantiates it with a factory that gives a fresh,
// migrated, empty store per test:
//
//   INSTANTIATE_TEST_SUITE_P(SQLite, StoreContract,
//                            ::testing::Values(StoreFactory{"sqlite", makeStore}),
//                            StoreFactoryName);
//
// Passing StoreFactoryName matters: it is what pulls the suite's tests out of
// the support library into the test binary.
#pragma once
#include <map>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "store/store.h"

namespace pelnik::testsupport {

struct StoreFactory {
  std::string name;  // test name suffix: letters, digits and '_' only
  std::function<std::unique_ptr<store::Store>()> make;
};

std::string StoreFactoryName(const ::testing::TestParamInfo<StoreFactory>& info);
void PrintTo(const StoreFactory& f, std::ostream* os);

class StoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;

  int64_t NewUser(const std::string& email);
  int64_t NewVault(int64_t userID, const std::string& name = "vault");
  // Commits one change and the head it produces, as a push does; returns the
  // appended entry (with its id).
  store::Change Push(int64_t vaultID, const std::string& deviceID, const std::string& clientID,
                     const std::string& path, const std::string& op,
                     std::optional<std::string> blobHash, int64_t version);

  std::unique_ptr<store::Store> s;
  Ctx ctx;
  std::map<int64_t, int64_t> owners;  // vault -> user, from NewVault
};

}  // namespace pelnik::testsupport
