// Upload bodies of the batched blob route: frames that parse, in order and
// byte for byte, and every malformed body refused for its own reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/blob_batch.h"

namespace pelnik::api {
namespace {

// Two tests run upload bodies held in memory through ParseBlobFrames, one with bodies that must
// parse and one with a table of bodies that must fail. Bodies come from AppendBlobFrame, which
// writes the header from a JSON object, or from Frame, which joins header and bytes exactly as
// given. Frame neither computes nor checks the size, so a caller can make the two disagree on
// purpose. The parsed bytes point into the body, so a body must outlive any look at them.
std::string Frame(const std::string& header, const std::string& bytes = "") {
  return header + "\n" + bytes;
}

// n frames of one zero-length blob each.
std::string EmptyFrames(size_t n) {
  std::string body;
  // Names run e0, e1, e2 and so on, and with size 0 each frame is just its header line, so only
  // the number of frames matters.
  for (size_t i = 0; i < n; ++i) body += Frame(R"({"hash":"e)" + std::to_string(i) + R"(","size":0})");
  return body;
}

TEST(BlobFrames, ValidBodyGivesEveryFrameInOrder) {
  // The explicit length of 28 keeps both NUL bytes; without it the string would stop after the
  // first newline. The bytes also contain a complete header line, so a parser that looked for line
  // ends instead of skipping by size would find a false frame here.
  const std::string binary("\n\0{\"hash\":\"x\",\"size\":1}\n\xff\r\n\0", 28);
  struct Want {
    std::string hash, bytes;
  };
  const std::vector<Want> want = {
      {"a1", "# note\nline two\n"},
      {"empty", ""},
      {"bin", binary},
      {"line\nbreak \"quoted\" \\ 名", "x"},
      {"a1", "# note\nline two\n"},  // repeated names are the store's business
  };
  std::string body;
  for (const auto& w : want) {
    ojson h = ojson::object();
    h["hash"] = w.hash;
    h["size"] = w.bytes.size();
    AppendBlobFrame(&body, h, w.bytes);
  }
  // Keys in any order and case, unknown keys ignored, a signed zero size.
  body += Frame(R"({"SIZE":2,"extra":[1,{"size":9}],"Hash":"k"})", "ok");
  body += Frame(R"({"hash":"z","size":-0})");

  std::vector<BlobFrame> got;
  ASSERT_EQ(ParseBlobFrames(body, kMaxUploadFrames, &got), BlobFrameError::kNone);
  // Five table entries plus the two handwritten frames make seven; the indexing below relies on
  // this count.
  ASSERT_EQ(got.size(), want.size() + 2);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].hash, want[i].hash) << i;
    EXPECT_EQ(got[i].bytes, want[i].bytes) << i;
    // Views into the body, not copies.
    EXPECT_TRUE(got[i].bytes.empty() ||
                (got[i].bytes.data() >= body.data() && got[i].bytes.data() < body.data() + body.size()));
  }
  EXPECT_EQ(got[want.size()].hash, "k");
  EXPECT_EQ(got[want.size()].bytes, "ok");
  EXPECT_EQ(got[want.size() + 1].hash, "z");
  EXPECT_EQ(got[want.size() + 1].bytes, "");

  // The header line is compact JSON ending in one newline.
  std::string one;
  ojson h = ojson::object();
  h["hash"] = "a\nb";
  h["size"] = 1;
  AppendBlobFrame(&one, h, "\n");
  // The newline in the hash is escaped, so the header stays on one line. The first real newline
  // ends the header and the second is the blob's single byte.
  EXPECT_EQ(one, "{\"hash\":\"a\\nb\",\"size\":1}\n\n");

  // As many frames as allowed.
  ASSERT_EQ(ParseBlobFrames(EmptyFrames(kMaxUploadFrames), kMaxUploadFrames, &got), BlobFrameError::kNone);
  // Only the count is read: the body was a temporary and is gone by now, so the byte views in got
  // must not be followed.
  EXPECT_EQ(got.size(), kMaxUploadFrames);
}

TEST(BlobFrames, MalformedBodiesAreRefused) {
  using E = BlobFrameError;
  // Put in front of a bad frame, this shows that an error later in the body also discards the
  // frames already parsed.
  const std::string good = Frame(R"({"hash":"a","size":3})", "abc");
  struct Case {
    std::string name, body;
    E want;
  };
  // The expected error tells which check stops the body. A lone surrogate fails as JSON, hence
  // kHeader, while an escaped NUL is valid JSON and fails as kHash. 18446744073709551615 still
  // fits 64 bits, so it ends in kTruncated, where 1e30 gives kSize. Stray bytes after the last
  // frame are taken as the next header line, hence kHeader.
  const std::vector<Case> cases = {
      {"empty body", "", E::kCount},
      {"more frames than allowed", EmptyFrames(kMaxUploadFrames + 1), E::kCount},
      {"no newline after the header", R"({"hash":"a","size":0})", E::kHeader},
      {"blank header line", "\n", E::kHeader},
      {"header is not JSON", Frame("{hash:a,size:0}"), E::kHeader},
      {"header is an array", Frame(R"(["a",0])"), E::kHeader},
      {"header is a string", Frame(R"("a")"), E::kHeader},
      {"text after the header object", Frame(R"({"hash":"a","size":0} x)"), E::kHeader},
      {"two objects on one line", Frame(R"({"hash":"a","size":0}{"hash":"b","size":0})"), E::kHeader},
      {"invalid UTF-8 in the header", Frame("{\"hash\":\"\xff\",\"size\":0}"), E::kHeader},
      {"no hash", Frame(R"({"size":0})"), E::kHash},
      {"null hash", Frame(R"({"hash":null,"size":0})"), E::kHash},
      {"empty hash", Frame(R"({"hash":"","size":0})"), E::kHash},
      {"numeric hash", Frame(R"({"hash":7,"size":0})"), E::kHash},
      {"NUL in the hash", Frame(R"({"hash":"a\u0000b","size":0})"), E::kHash},
      {"lone surrogate in the hash", Frame(R"({"hash":"a\ud800","size":0})"), E::kHeader},
      {"no size", Frame(R"({"hash":"a"})"), E::kSize},
      {"null size", Frame(R"({"hash":"a","size":null})"), E::kSize},
      {"negative size", Frame(R"({"hash":"a","size":-1})", "x"), E::kSize},
      {"fractional size", Frame(R"({"hash":"a","size":1.5})", "xx"), E::kSize},
      {"size written as a fraction", Frame(R"({"hash":"a","size":1.0})", "x"), E::kSize},
      {"size as text", Frame(R"({"hash":"a","size":"1"})", "x"), E::kSize},
      {"size as a boolean", Frame(R"({"hash":"a","size":true})", "x"), E::kSize},
      {"size beyond 64 bits", Frame(R"({"hash":"a","size":1e30})", "x"), E::kSize},
      {"fewer bytes than the size", Frame(R"({"hash":"a","size":5})", "abc"), E::kTruncated},
      {"largest size", Frame(R"({"hash":"a","size":18446744073709551615})", "abc"), E::kTruncated},
      {"a good frame then a short one", good + Frame(R"({"hash":"b","size":2})", "b"), E::kTruncated},
      {"a good frame then a bad hash", good + Frame(R"({"hash":"","size":0})"), E::kHash},
      {"bytes after the last frame", good + "x", E::kHeader},
      {"a newline after the last frame", good + "\n", E::kHeader},
  };
  for (const auto& c : cases) {
    // The vector starts with an entry so that the empty check below proves the parser clears it on
    // failure.
    std::vector<BlobFrame> got = {{"left over", "x"}};
    EXPECT_EQ(ParseBlobFrames(c.body, kMaxUploadFrames, &got), c.want) << c.name;
    EXPECT_TRUE(got.empty()) << c.name;
  }
}

}  // namespace
}  // namespace pelnik::api
