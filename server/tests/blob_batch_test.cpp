// Batched blob uploads and downloads on the wire, against the real server
// process: a batch comes back byte for byte beside missing, large and
// deferred entries; one user never sees another's blobs; refused batches
// store nothing. Runs on SQLite and, in the second pass of the test command,
// on PostgreSQL.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/blob_batch.h"
#include "api/json.h"
#include "support/http_client.h"
#include "support/process_vault.h"
#include "support/server_process.h"

namespace pelnik::testing {
namespace {

using api::ojson;
using Blobs = std::vector<std::pair<std::string, std::string>>;  // hash, bytes

const char* kSecret = "blob-batch-secret-0123456789abcdef0123";
constexpr size_t kMiB = 1024 * 1024;

std::string Token(int64_t user) { return AccessTokenFor(kSecret, user); }
ServerOptions Opts(const std::string& dir) { return SignedBy(kSecret, dir); }

std::string UploadBody(const Blobs& blobs) {
  std::string body;
  for (const auto& [hash, bytes] : blobs) {
    ojson h = ojson::object();
    h["hash"] = hash;
    h["size"] = bytes.size();
    api::AppendBlobFrame(&body, h, bytes);
  }
  return body;
}

HttpReply Post(int port, const std::string& token, const std::string& target, std::string body,
               const std::string& type) {
  HttpCall c;
  c.method = "POST";
  c.target = target;
  c.headers = {{"Content-Type", type}};
  if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
  c.body = std::move(body);
  return Http(port, c);
}

HttpReply Upload(int port, const std::string& token, std::string body) {
  return Post(port, token, "/api/v1/blobs", std::move(body), std::string(api::kBlobFramesType));
}

HttpReply Fetch(int port, const std::string& token, const std::vector<std::string>& hashes) {
  ojson req = ojson::object();
  req["hashes"] = hashes;
  return Post(port, token, "/api/v1/blobs/fetch", req.dump(), "application/json");
}

// One frame of a download: its header and the bytes that follow it.
struct Got {
  ojson head;
  std::string bytes;
};

std::vector<Got> Frames(const HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.Header("Content-Type"), api::kBlobFramesType);
  std::vector<Got> out;
  size_t pos = 0;
  while (pos < r.body.size()) {
    const size_t nl = r.body.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "a header line without its newline at " << pos;
      break;
    }
    Got g;
    if (!api::ParseJSONText(std::string_view(r.body).substr(pos, nl - pos), &g.head) || !g.head.is_object()) {
      ADD_FAILURE() << "a header line that is no JSON object at " << pos;
      break;
    }
    pos = nl + 1;
    if (g.head.contains("size") && !g.head.contains("large")) {
      const size_t n = g.head["size"].get<size_t>();
      if (n > r.body.size() - pos) {
        ADD_FAILURE() << "a frame past the end of the reply";
        break;
      }
      g.bytes = r.body.substr(pos, n);
      pos += n;
    }
    out.push_back(std::move(g));
  }
  return out;
}

// What one download entry says, e.g. "sent", "missing", "large 1048577", "later".
std::string Kind(const ojson& head) {
  if (head.value("missing", false)) return "missing";
  if (head.value("later", false)) return "later";
  if (head.value("large", false)) return "large " + std::to_string(head["size"].get<uint64_t>());
  return head.contains("size") ? "sent" : "?";
}

// Fetches `hashes` and checks each answer against `want` ("sent" entries
// against the bytes in `bytesOf`).
void ExpectFetch(int port, const std::string& token, const std::vector<std::string>& hashes,
                 const std::vector<std::string>& want, const Blobs& bytesOf) {
  std::vector<Got> got = Frames(Fetch(port, token, hashes));
  ASSERT_EQ(got.size(), hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(got[i].head["hash"], hashes[i]) << i;
    EXPECT_EQ(Kind(got[i].head), want[i]) << i << " " << hashes[i];
    if (want[i] != "sent") continue;
    for (const auto& [hash, bytes] : bytesOf) {
      if (hash == hashes[i]) {
        EXPECT_TRUE(got[i].bytes == bytes) << hashes[i] << " came back different";
      }
    }
  }
}

TEST(BlobBatch, UploadThenFetchOnTheWire) {
  TempDir data;
  SeededVault a = SeedVault(data.path(), "a@example.test");
  SeededVault b = SeedVault(data.path(), "b@example.test");
  ServerProcess srv(Opts(data.path()));
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  const std::string ta = Token(a.user), tb = Token(b.user);

  const Blobs small = {
      {"note", "# title\n\nbody\n"},
      {"empty", ""},
      {"binary", std::string("\n\0{\"hash\":\"x\",\"size\":9}\n\xff\0", 26)},
      {"line\nbreak \"quoted\" \\ 名字", "odd names travel escaped"},
  };
  // Nine blobs at the largest size a batch reply carries, each its own bytes.
  Blobs fillers;
  for (int i = 0; i < 9; ++i)
    fillers.emplace_back("fill-" + std::to_string(i), std::string(api::kMaxBatchedBlob, static_cast<char>('a' + i)));
  const std::pair<std::string, std::string> tail = {"tail", "after the fillers"};
  const std::pair<std::string, std::string> big = {"big", std::string(api::kMaxBatchedBlob + 1, 'B')};

  Blobs all = small;
  all.push_back(small[0]);  // a name twice in one batch
  all.insert(all.end(), fillers.begin(), fillers.end());
  all.push_back(tail);
  HttpReply up = Upload(srv.port(), ta, UploadBody(all));
  ASSERT_EQ(up.status, 201) << up.body;
  ojson ack;
  ASSERT_TRUE(api::ParseJSONPrefix(up.body, &ack)) << up.body;
  ASSERT_EQ(ack["blobs"].size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(ack["blobs"][i]["hash"], all[i].first) << i;
    EXPECT_EQ(ack["blobs"][i]["size"], all[i].second.size()) << i;
  }
  // The large one alone, the way large blobs go up.
  HttpCall put;
  put.method = "PUT";
  put.target = "/api/v1/blobs/big";
  put.headers = {{"Authorization", "Bearer " + ta}, {"Content-Type", "application/octet-stream"}};
  put.body = big.second;
  ASSERT_EQ(Http(srv.port(), put).status, 201);

  // The small ones take a few bytes of the reply's 8 MiB, so seven of the
  // 1 MiB fillers fit; the eighth does not, and it and all after it wait.
  std::vector<std::string> hashes, want;
  auto ask = [&](const std::string& hash, const std::string& answer) {
    hashes.push_back(hash);
    want.push_back(answer);
  };
  for (const auto& blob : small) ask(blob.first, "sent");
  ask("never-stored", "missing");
  ask("big", "large 1048577");
  ask(small[0].first, "sent");
  for (size_t i = 0; i < fillers.size(); ++i) ask(fillers[i].first, i < 7 ? "sent" : "later");
  ask(tail.first, "later");
  Blobs bytesOf = all;
  bytesOf.push_back(big);
  ExpectFetch(srv.port(), ta, hashes, want, bytesOf);

  // What waited comes on the next request.
  ExpectFetch(srv.port(), ta, {"fill-7", "fill-8", "tail"}, {"sent", "sent", "sent"}, bytesOf);

  // Another user has none of these.
  ExpectFetch(srv.port(), tb, {"note", "binary", "fill-0", "big"}, {"missing", "missing", "missing", "missing"}, {});
}

TEST(BlobBatch, RefusedRequestsStoreNothing) {
  TempDir data;
  SeededVault a = SeedVault(data.path(), "a@example.test");
  ServerProcess srv(Opts(data.path()));
  ASSERT_TRUE(srv.Start()) << srv.Logs();
  const std::string token = Token(a.user);
  const int port = srv.port();

  // No token, or a bad one: refused on the header alone.
  for (const std::string& t : {std::string(), std::string("not-a-token")}) {
    EXPECT_EQ(Upload(port, t, UploadBody({{"anon", "x"}})).status, 401) << t;
    EXPECT_EQ(Post(port, t, "/api/v1/blobs/fetch", R"({"hashes":["h"]})", "application/json").status, 401) << t;
  }

  // A good frame before a bad one: the whole batch is refused.
  const std::string good = UploadBody({{"m-1", "kept?"}});
  struct Bad {
    std::string name, body;
  };
  for (const Bad& c : std::vector<Bad>{{"short", good + "{\"hash\":\"m-2\",\"size\":10}\nabc"},
                                       {"junk after", good + "junk"},
                                       {"bad hash", good + "{\"hash\":\"\",\"size\":0}\n"}}) {
    HttpReply r = Upload(port, token, c.body);
    EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
    ojson e;
    ASSERT_TRUE(api::ParseJSONPrefix(r.body, &e)) << r.body;
    EXPECT_EQ(e["code"], "bad_request") << c.name;
  }

  // The body limit: exactly at it is taken, one byte past it is not.
  auto sized = [](const std::string& prefix, size_t total) {
    Blobs blobs;
    for (int i = 0; i < 16; ++i) blobs.emplace_back(prefix + std::to_string(i), std::string(kMiB, 'm'));
    std::string body = UploadBody(blobs);
    // The last blob fills the rest; its size's digits count in its header.
    const std::string last = prefix + "last";
    size_t n = total - body.size() - UploadBody({{last, ""}}).size();
    n -= UploadBody({{last, std::string(n, 'l')}}).size() - n - UploadBody({{last, ""}}).size();
    blobs.emplace_back(last, std::string(n, 'l'));
    body = UploadBody(blobs);
    EXPECT_EQ(body.size(), total);
    return std::make_pair(body, blobs);
  };
  auto [atLimit, atBlobs] = sized("lim-", api::kMaxBlobBatchBody);
  auto [overLimit, overBlobs] = sized("over-", api::kMaxBlobBatchBody + 1);
  HttpReply over = Upload(port, token, overLimit);
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_EQ(over.body, "{\"code\":\"too_large\",\"message\":\"一次上传上限 16MB\"}\n");
  HttpReply at = Upload(port, token, atLimit);
  EXPECT_EQ(at.status, 201) << at.body.substr(0, 200);

  // Nothing of a refused batch is there; the server goes on serving.
  ExpectFetch(port, token, {"m-1", "over-0", "over-last", "lim-0", "lim-last", "h"},
              {"missing", "missing", "missing", "sent", "sent", "sent"},
              {atBlobs[0], atBlobs.back(), {"h", "content"}});
}

}  // namespace
}  // namespace pelnik::testing
