// Bounded randomized inputs through the request decoders (the same harness
// the libFuzzer target runs): valid push bodies mutated byte by byte, spliced
// JSON fragments and raw paths. A failed invariant or a crash fails the test.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../fuzz/decode_harness.h"

namespace pelnik::testing {
namespace {

const std::vector<std::string> kSeeds = {
    R"({"vault_id":1,"changes":[{"client_change_id":"a","path":"notes/x.md","op":"upsert","blob_hash":"h","base_version":0}]})",
    R"({"VAULT_ID":"1","changes":[null,{"path":"../x","op":"delete","base_version":-1}]})",
    R"({"changes":{"path":"a"}})",
    R"([{"vault_id":9223372036854775807}])",
    R"({"vault_id":1e400,"changes":[{"path":"a\u0000b","base_version":1.5}]})",
    R"({"changes":[{"path":"a/./b"},{"path":"/abs"},{"path":"a\\b"},{"path":"ok/ü.md"}]})",
    "\xff\xfe{\"a\":\"\xc3\x28\"}",
    "",
};

const std::vector<std::string> kPieces = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "null", "true", "-0", "1e999",
    "\"changes\"", "\"path\"", "\"vault_id\"", "..", "/", ".", "\x80", "\xf4\x90\x80\x80",
};

TEST(DecodeRandom, MutatedBodiesNeverCrash) {
  std::mt19937_64 rng(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int i = 0; i < 20000; ++i) {
    std::string s = kSeeds[pick(kSeeds.size())];
    int edits = 1 + static_cast<int>(pick(8));
    for (int e = 0; e < edits; ++e) {
      size_t at = s.empty() ? 0 : pick(s.size() + 1);
      switch (pick(4)) {
        case 0:  // flip a byte
          if (!s.empty()) s[at % s.size()] = static_cast<char>(rng());
          break;
        case 1:  // drop a range
          if (!s.empty()) s.erase(at % s.size(), 1 + pick(8));
          break;
        case 2:  // insert a JSON-ish piece
          s.insert(at, kPieces[pick(kPieces.size())]);
          break;
        default:  // duplicate a range
          if (!s.empty()) s.insert(at, s.substr(pick(s.size()), 1 + pick(16)));
      }
    }
    fuzz::RunDecoders(s);
  }
}

TEST(DecodeRandom, DeepNestingAndPathsNeverCrash) {
  // Nesting far past the cap, in every bracket shape.
  for (const char* open : {"[", "{\"a\":"}) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open;
    fuzz::RunDecoders(deep);
  }
  std::mt19937_64 rng(7);
  const std::string alphabet = std::string("ab./\\\0\x80", 8);
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    size_t n = rng() % 12;
    for (size_t k = 0; k < n; ++k) p += alphabet[rng() % alphabet.size()];
    fuzz::RunDecoders(p);
    fuzz::RunDecoders(R"({"changes":[{"path":")" + p + R"("}]})");
  }
}

}  // namespace
}  // namespace pelnik::testing
