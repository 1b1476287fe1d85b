// The pool of large buffers that blob reads and replies share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/bufpool.h"

namespace pelnik {
namespace {

// Replies that are large but smaller than a blob (pages of a pull) fill
// the pool first; a blob's buffer given back afterwards must still be
// kept and taken again, or every blob read allocates and fills anew.
TEST(BufPool, ALargerBufferDisplacesSmallOnesInAFullPool) {
  std::vector<std::string> small;
  for (int i = 0; i < 100; i++) small.push_back(TakeBuffer(100 * 1024));
  for (auto& s : small) GiveBuffer(std::move(s));
  std::string blob = TakeBuffer(1 << 20);
  const char* where = blob.data();
  GiveBuffer(std::move(blob));
  std::string again = TakeBuffer(1 << 20);
  EXPECT_EQ(again.data(), where);
  EXPECT_EQ(again.size(), size_t{1} << 20);
  // A small take leaves the large buffer for the next large one.
  std::string little = TakeBuffer(80 * 1024);
  EXPECT_NE(little.data(), where);
  EXPECT_EQ(little.size(), size_t{80} * 1024);
  GiveBuffer(std::move(again));
  GiveBuffer(std::move(little));
  EXPECT_EQ(TakeBuffer(1 << 20).data(), where);
}

}  // namespace
}  // namespace pelnik
