/*
 * Checks the base64 codec, argon2id password hashing, HMAC-signed access tokens, refresh tokens
 * and small digest helpers against fixed texts, tables of bad input, and results computed directly
 * with libargon2 or OpenSSL. Most password cases come from one stored hash with a single piece
 * damaged by Replace. Token cases are mostly built by Sign, which does not go through Manager, so
 * mismatched headers, claims, keys and digests can be fed to ParseAccess. Time comes from a
 * FakeClock that Manager reads through a callback. The hashing memory setting carries over between
 * tests, so the test that changes it puts the default back.
 */
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/base64.h"

namespace pelnik::auth {
namespace {

// Made once with HashPassword("correct horse battery").
const std::string kPassword = "correct horse battery";
const std::string kHash =
    "$argon2id$v=19$m=65536,t=3,p=1$V2gdv8IKPkKkjBBZuxEneC$"
    "DmLMMuCGbiAB0H5pMh9zW9dicjVGQ0ncwfPlQz29BXo";

// Every character of s is in the set (std::regex trips GCC 12 warnings under
// the sanitizer build).
bool AllOf(const std::string& s, const std::string& set) {
  // An empty s passes as well, so callers check the length separately.
  return s.find_first_not_of(set) == std::string::npos;
}
// Has neither '=' nor the URL characters '-' and '_', so AllOf with this set also rules out
// padding and the other alphabet.
const std::string kB64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Changes only the first occurrence, in its own copy of s. A missing pattern is reported as a test
// failure, because otherwise a table row would quietly test the unmodified hash.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// The two alphabets differ only in values 62 and 63. The bytes fb ff bf split into the six-bit
// groups 62, 63, 62, 63, which gives +/+/ in one and -_-_ in the other. Strings holding NUL bytes
// are built with an explicit length, since a plain literal would end at the first NUL.
TEST(Base64, KnownValuesAndRoundTrip) {
  struct Case { std::string bytes, std, url; };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg", "Zg"},
      {"fo", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\x00\x00", 2), "AAA", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes, B64::Std), c.std);
    EXPECT_EQ(Base64Encode(c.bytes, B64::Url), c.url);
    // Starts non-empty to show that decoding replaces the old content, even when the result is the
    // empty string.
    std::string out = "junk";
    ASSERT_TRUE(Base64Decode(c.std, B64::Std, &out)) << c.std;
    EXPECT_EQ(out, c.bytes);
    ASSERT_TRUE(Base64Decode(c.url, B64::Url, &out)) << c.url;
    EXPECT_EQ(out, c.bytes);
  }
}

// Covers padding, impossible lengths, stray characters, the wrong alphabet and non-zero spare
// bits. "Zg" is the one accepted spelling of "f": g is 32 (100000), and its low four bits carry no
// data. In "Zh", h is 33 (100001), so a spare bit is set and the text is refused. A lone "Z" holds
// six bits, too few for a byte.
TEST(Base64, StrictDecodingRejects) {
  struct Case { std::string text; B64 alphabet; };
  const std::vector<Case> cases = {
      {"Zg==", B64::Std},  {"Zm8=", B64::Url}, {"Z", B64::Std},      {"Zm9vY", B64::Url},
      {"Zh", B64::Std},    {"Zm9", B64::Std},  {"Zm9v\n", B64::Std}, {" Zm9v", B64::Std},
      {"-_-_", B64::Std},  {"+/+/", B64::Url}, {"Zm.v", B64::Url},   {std::string("Zm\0v", 4), B64::Std},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    EXPECT_FALSE(Base64Decode(c.text, c.alphabet, &out)) << c.text;
    // A failed decode must leave the output as it was.
    EXPECT_EQ(out, "untouched");
  }
}

// Equal passwords must give different texts because each hash draws its own salt, yet both must
// verify, since the salt is read back from the text.
TEST(Password, HashFormatFreshSaltAndBothVerify) {
  const std::string a = HashPassword("s3cret pass");
  const std::string b = HashPassword("s3cret pass");
  EXPECT_NE(a, b);
  for (const std::string* h : {&a, &b}) {
    // 31 characters of prefix, 22 for a 16-byte salt, one '$' and 43 for a 32-byte key make 97,
    // with both values in unpadded base64.
    EXPECT_EQ(h->size(), 97u);
    const std::string prefix = "$argon2id$v=19$m=65536,t=3,p=1$";
    ASSERT_EQ(h->substr(0, prefix.size()), prefix);
    EXPECT_EQ((*h)[prefix.size() + 22], '$') << *h;
    EXPECT_TRUE(AllOf(h->substr(prefix.size(), 22), kB64Std)) << *h;
    EXPECT_TRUE(AllOf(h->substr(prefix.size() + 23), kB64Std)) << *h;
    EXPECT_TRUE(VerifyPassword("s3cret pass", *h));
  }
  // The reference implementation reads the same text.
  EXPECT_EQ(argon2id_verify(a.c_str(), "s3cret pass", 11), ARGON2_OK);
  // A trailing space is part of the password; nothing is trimmed before hashing.
  EXPECT_FALSE(VerifyPassword("s3cret pass ", a));
}

TEST(Password, MemorySettingShapesNewHashesOnly) {
  ASSERT_EQ(PasswordHashMemoryKiB(), kDefaultHashMemoryKiB);
  // The accepted range starts at 64 KiB and ends at 1048576 KiB (1 GiB), so 63 and 1048577 sit
  // just outside it. The last value needs more than 32 bits and must be refused, not cut down.
  for (uint64_t bad : {uint64_t{0}, uint64_t{63}, uint64_t{1024} * 1024 + 1, uint64_t{1} << 33})
    EXPECT_FALSE(SetPasswordHashMemoryKiB(bad)) << bad;
  // A refused value leaves the current setting in place.
  EXPECT_EQ(PasswordHashMemoryKiB(), kDefaultHashMemoryKiB);
  ASSERT_TRUE(SetPasswordHashMemoryKiB(64));
  const std::string small = HashPassword("s3cret pass");
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(small.rfind("$argon2id$v=19$m=64,t=3,p=1$", 0), 0u) << small;
  EXPECT_EQ(PasswordHashParams(), "m=64,t=3,p=1");
  EXPECT_TRUE(VerifyPassword(kPassword, kHash));  // stored hashes keep their own cost
  // Restored before the remaining checks, both because other tests expect m=65536 and to show that
  // the 64 KiB hash verifies by the cost in its own text, not by the current setting.
  ASSERT_TRUE(SetPasswordHashMemoryKiB(kDefaultHashMemoryKiB));
  EXPECT_TRUE(VerifyPassword("s3cret pass", small));
  EXPECT_FALSE(VerifyPassword("s3cret pass!", small));
  EXPECT_EQ(argon2id_verify(small.c_str(), "s3cret pass", 11), ARGON2_OK);
}

TEST(Password, VerifyTable) {
  struct Case { const char* name; std::string password, encoded; bool want; };
  // The text after the last '$', 43 base64 characters for a 32-byte key.
  const std::string key = kHash.substr(kHash.rfind('$') + 1);
  // Splitting on '$' must give six pieces, the first one empty. Some rows sit on a limit:
  // m=4294967296 is one more than uint32 holds, while m=4294967295 fits but exceeds 1 GiB; p=256
  // would wrap to 0 in eight bits. The salt "V2rfk2Q" is well-formed base64 but yields only 5
  // bytes, and argon2 needs at least 8. Changing the key's last character from o (40) to p (41)
  // sets one of its two spare bits.
  const std::vector<Case> cases = {
      {"right password", kPassword, kHash, true},
      {"wrong password", "correct horse batterY", kHash, false},
      {"empty password", "", kHash, false},
      {"version not examined", kPassword, Replace(kHash, "v=19", "v=x"), true},
      {"empty text", kPassword, "", false},
      {"argon2i", kPassword, Replace(kHash, "$argon2id$", "$argon2i$"), false},
      {"argon2d", kPassword, Replace(kHash, "$argon2id$", "$argon2d$"), false},
      {"padded salt", kPassword, Replace(kHash, "NidA$", "NidA==$"), false},
      {"padded key", kPassword, kHash + "=", false},
      {"five pieces", kPassword, Replace(kHash, "$v=19", ""), false},
      {"seven pieces", kPassword, kHash + "$", false},
      {"no leading dollar", kPassword, kHash.substr(1), false},
      {"params missing p", kPassword, Replace(kHash, ",p=1", ""), false},
      {"params reordered", kPassword, Replace(kHash, "m=65536,t=3", "t=3,m=65536"), false},
      {"params trailing junk", kPassword, Replace(kHash, "p=1$", "p=1x$"), false},
      {"params trailing comma", kPassword, Replace(kHash, "p=1$", "p=1,$"), false},
      {"params signed", kPassword, Replace(kHash, "m=65536", "m=+65536"), false},
      {"params negative", kPassword, Replace(kHash, "t=3", "t=-3"), false},
      {"params space", kPassword, Replace(kHash, "m=65536", "m= 65536"), false},
      {"params empty number", kPassword, Replace(kHash, "t=3", "t="), false},
      {"memory overflows uint32", kPassword, Replace(kHash, "m=65536", "m=4294967296"), false},
      {"passes overflow uint32", kPassword, Replace(kHash, "t=3", "t=99999999999999999999"), false},
      {"parallelism overflows uint8", kPassword, Replace(kHash, "p=1$", "p=256$"), false},
      {"parallelism zero", kPassword, Replace(kHash, "p=1$", "p=0$"), false},
      {"passes zero", kPassword, Replace(kHash, "t=3", "t=0"), false},
      {"memory above 1 GiB refused", kPassword, Replace(kHash, "m=65536", "m=4294967295"), false},
      {"absurd passes refused", kPassword, Replace(kHash, "t=3", "t=100000"), false},
      {"salt bad character", kPassword, Replace(kHash, "V2rf", "V2r*"), false},
      {"salt too short for argon2", kPassword, Replace(kHash, "V2gdv8IKPkKkjBBZuxEneC", "V2rfk2Q"), false},
      {"key non-canonical last char", kPassword, Replace(kHash, key, key.substr(0, 42) + "p"), false},
      {"key truncated", kPassword, Replace(kHash, key, key.substr(0, 42)), false},
      {"key empty", kPassword, Replace(kHash, key, ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyPassword(c.password, c.encoded), c.want) << c.name << ": " << c.encoded;
  }
}

TEST(Password, OtherStoredParametersVerify) {
  const std::string salt = "0123456789abcdef";
  char encoded[256];
  // The library takes passes before memory, whereas the encoded text lists memory first: arguments
  // 2 and 19456 appear as m=19456,t=2. The 8 is the password's length.
  ASSERT_EQ(argon2id_hash_encoded(2, 19456, 1, "hunter22", 8, salt.data(), salt.size(), 32, encoded,
                                  sizeof encoded),
            ARGON2_OK);
  const std::string text = encoded;
  ASSERT_NE(text.find("$m=19456,t=2,p=1$"), std::string::npos) << text;
  EXPECT_TRUE(VerifyPassword("hunter22", text));
  EXPECT_FALSE(VerifyPassword("hunter23", text));

  // A key of another length is derived at that length.
  unsigned char raw[20];
  ASSERT_EQ(argon2id_hash_raw(2, 19456, 1, "hunter22", 8, salt.data(), salt.size(), raw, sizeof raw),
            ARGON2_OK);
  // Assembled by hand with a 20-byte key, which takes 27 base64 characters instead of 43, so the
  // key length has to come from the decoded text.
  const std::string short_key = "$argon2id$v=19$m=19456,t=2,p=1$" + Base64Encode(salt, B64::Std) +
                                "$" + Base64Encode(std::string(reinterpret_cast<char*>(raw), 20), B64::Std);
  EXPECT_TRUE(VerifyPassword("hunter22", short_key));
}

// ---- access tokens ----

constexpr int64_t kT0 = 1800000000;  // whole seconds

// The callback from clock() captures this object's address, so the FakeClock must outlive every
// Manager using it and must not be moved. In return, At() changes the time seen by a Manager that
// already exists.
struct FakeClock {
  Time now = Time::FromNanos(kT0 * 1000000000LL + 250000000);  // 0.25 s past kT0
  Clock clock() { return [this] { return now; }; }
  void At(int64_t sec, int64_t extra_ns = 0) { now = Time::FromNanos(sec * 1000000000LL + extra_ns); }
};

std::string B64u(const std::string& s) { return Base64Encode(s, B64::Url); }

// The digest is chosen by md and not by the header's alg, so a test can make the two disagree. The
// MAC covers the encoded header and claims with the dot between them, exactly as sent.
std::string Sign(const std::string& header, const std::string& claims, const std::string& key,
                 const EVP_MD* md) {
  std::string signing = B64u(header) + "." + B64u(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &len);
  // len is set by HMAC and depends on the digest: 32 bytes for SHA-256, 48 for SHA-384, 64 for
  // SHA-512.
  return signing + "." + B64u(std::string(reinterpret_cast<char*>(mac), len));
}

// Its 64 characters are used directly as key bytes and are not decoded from hex.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(AccessToken, ExactFormAndLifetime) {
  FakeClock fc;
  Manager m(kSecret, fc.clock());
  std::string token;
  // An Err converts to true when it holds an error, so ASSERT_FALSE here means success.
  ASSERT_FALSE(m.IssueAccess(42, &token));

  const size_t d1 = token.find('.'), d2 = token.rfind('.');
  std::string header, claims;
  ASSERT_TRUE(Base64Decode(token.substr(0, d1), B64::Url, &header));
  ASSERT_TRUE(Base64Decode(token.substr(d1 + 1, d2 - d1 - 1), B64::Url, &claims));
  EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
  // The clock stands 0.25 s past kT0, yet iat is the whole second; exp is iat plus 900. The
  // comparison is on exact text, so key order and spacing count too.
  EXPECT_EQ(claims, R"({"exp":1800000900,"iat":1800000000,"sub":"42"})");
  // The signature is HMAC-SHA-256 of the first two parts under the secret.
  EXPECT_EQ(token, Sign(header, claims, kSecret, EVP_sha256()));

  struct Step { int64_t sec, ns; bool ok; };
  // The expiry instant itself is already too late: 899.999999999 s after issue is accepted, 900 s
  // is not.
  for (const Step& s : std::vector<Step>{{kT0, 0, true},
                                         {kT0 + 899, 999999999, true},
                                         {kT0 + 900, 0, false},
                                         {kT0 + 900, 1, false},
                                         {kT0 + 5000, 0, false}}) {
    fc.At(s.sec, s.ns);
    int64_t uid = -1;
    Err e = m.ParseAccess(token, &uid);
    EXPECT_EQ(e.ok(), s.ok) << s.sec - kT0 << "s: " << e.message();
    if (s.ok) EXPECT_EQ(uid, 42);
    else EXPECT_EQ(e.message(), "token has invalid claims: token is expired");
  }
}

TEST(AccessToken, UserIdRoundTripsExtremes) {
  FakeClock fc;
  Manager m(kSecret, fc.clock());
  for (int64_t id : {int64_t(0), int64_t(-5), INT64_MAX, INT64_MIN}) {
    std::string token;
    ASSERT_FALSE(m.IssueAccess(id, &token));
    // Starts at a value missing from the list, so a parse that stored nothing would be noticed.
    int64_t uid = 1;
    ASSERT_FALSE(m.ParseAccess(token, &uid)) << id;
    EXPECT_EQ(uid, id);
  }
}

TEST(AccessToken, ParseTable) {
  FakeClock fc;
  // Drops the default quarter second so that the rows for nbf and exp equal to now hit the exact
  // boundary.
  fc.At(kT0);
  Manager m(kSecret, fc.clock());
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = R"({"exp":1800000900,"iat":1800000000,"sub":"7"})";
  struct Case {
    const char* name;
    std::string token;
    std::string err;  // empty: accepted with user 7; else a substring of the error
  };
  std::string valid = Sign(hs256, good, kSecret, EVP_sha256());
  std::string tampered_sig = valid;
  {
    // The last of the 43 signature characters carries only four MAC bits, so altering that one
    // might touch spare bits alone.
    char& c = tampered_sig[tampered_sig.rfind('.') + 5];  // a character fully inside the MAC
    c = c == 'A' ? 'B' : 'A';
  }
  std::string swapped_claims = Sign(hs256, R"({"exp":1800000900,"iat":1800000000,"sub":"8"})",
                                    kSecret, EVP_sha256());
  // Joins the valid header, the claims for user 8 with their leading dot, and the signature made
  // for user 7.
  swapped_claims = valid.substr(0, valid.find('.')) + swapped_claims.substr(swapped_claims.find('.'),
      swapped_claims.rfind('.') - swapped_claims.find('.')) + valid.substr(valid.rfind('.'));
  // The rows fix several rules. The alg name is matched exactly, and the digest follows it. A
  // token is valid from nbf onward but no longer at exp, and fractions count: with now at
  // 1800000000, an exp of 1800000000.5 still passes. An exp of 18446744073709551615 exceeds int64
  // and must read as far in the future, not wrap into the past. The sub must be a JSON string
  // holding a whole int64; 9223372036854775808 is one too many.
  const std::vector<Case> cases = {
      {"valid HS256", valid, ""},
      {"HS384 same secret", Sign(R"({"alg":"HS384","typ":"JWT"})", good, kSecret, EVP_sha384()), ""},
      {"HS512 same secret", Sign(R"({"alg":"HS512","typ":"JWT"})", good, kSecret, EVP_sha512()), ""},
      {"no typ, no exp", Sign(R"({"alg":"HS256"})", R"({"sub":"7"})", kSecret, EVP_sha256()), ""},
      {"signed sub", Sign(hs256, R"({"sub":"+7"})", kSecret, EVP_sha256()), ""},
      {"other secret", Sign(hs256, good, kSecret + "x", EVP_sha256()), "signature is invalid"},
      {"HS512 header, HS256 signature", Sign(R"({"alg":"HS512"})", good, kSecret, EVP_sha256()),
       "signature is invalid"},
      {"tampered signature", tampered_sig, "signature is invalid"},
      {"claims swapped under old signature", swapped_claims, "signature is invalid"},
      {"alg none", B64u(R"({"alg":"none","typ":"JWT"})") + "." + B64u(good) + ".",
       "unexpected signing method"},
      {"alg none with HMAC", Sign(R"({"alg":"none"})", good, kSecret, EVP_sha256()),
       "unexpected signing method"},
      {"alg RS256", Sign(R"({"alg":"RS256"})", good, kSecret, EVP_sha256()), "unexpected signing method"},
      {"alg lower case", Sign(R"({"alg":"hs256"})", good, kSecret, EVP_sha256()),
       "unexpected signing method"},
      {"alg missing", Sign(R"({"typ":"JWT"})", good, kSecret, EVP_sha256()), "unexpected signing method"},
      {"alg not a string", Sign(R"({"alg":256})", good, kSecret, EVP_sha256()), "unexpected signing method"},
      {"nbf now", Sign(hs256, R"({"nbf":1800000000,"sub":"7"})", kSecret, EVP_sha256()), ""},
      {"nbf in the future", Sign(hs256, R"({"nbf":1800000001,"sub":"7"})", kSecret, EVP_sha256()),
       "not valid yet"},
      {"fractional nbf in the future", Sign(hs256, R"({"nbf":1800000000.5,"sub":"7"})", kSecret,
       EVP_sha256()), "not valid yet"},
      {"exp equals now", Sign(hs256, R"({"exp":1800000000,"sub":"7"})", kSecret, EVP_sha256()), "expired"},
      {"fractional exp just ahead", Sign(hs256, R"({"exp":1800000000.5,"sub":"7"})", kSecret, EVP_sha256()), ""},
      {"huge exp", Sign(hs256, R"({"exp":18446744073709551615,"sub":"7"})", kSecret, EVP_sha256()), ""},
      {"exp as text", Sign(hs256, R"({"exp":"1900000000","sub":"7"})", kSecret, EVP_sha256()),
       "exp is invalid"},
      {"sub as number", Sign(hs256, R"({"exp":1800000900,"sub":7})", kSecret, EVP_sha256()), "missing sub"},
      {"sub absent", Sign(hs256, R"({"exp":1800000900})", kSecret, EVP_sha256()), "missing sub"},
      {"sub null", Sign(hs256, R"({"sub":null})", kSecret, EVP_sha256()), "missing sub"},
      {"sub abc", Sign(hs256, R"({"sub":"abc"})", kSecret, EVP_sha256()), "invalid syntax"},
      {"sub empty", Sign(hs256, R"({"sub":""})", kSecret, EVP_sha256()), "invalid syntax"},
      {"sub with blank", Sign(hs256, R"({"sub":" 7"})", kSecret, EVP_sha256()), "invalid syntax"},
      {"sub decimal point", Sign(hs256, R"({"sub":"7.0"})", kSecret, EVP_sha256()), "invalid syntax"},
      {"sub above int64", Sign(hs256, R"({"sub":"9223372036854775808"})", kSecret, EVP_sha256()),
       "out of range"},
      {"header is an array", Sign("[1]", good, kSecret, EVP_sha256()), "malformed"},
      {"claims are a string", Sign(hs256, R"("sub")", kSecret, EVP_sha256()), "malformed"},
  };
  for (const auto& c : cases) {
    int64_t uid = -1;
    Err e = m.ParseAccess(c.token, &uid);
    if (c.err.empty()) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
      EXPECT_EQ(uid, 7) << c.name;
    } else {
      ASSERT_FALSE(e.ok()) << c.name;
      EXPECT_NE(e.message().find(c.err), std::string::npos) << c.name << ": " << e.message();
      // A rejected token must not write a user id.
      EXPECT_EQ(uid, -1) << c.name;
    }
  }
  // Exactly the texts callers may compare against.
  int64_t uid;
  // Compares the whole message, where the table above looks only for a substring.
  EXPECT_EQ(m.ParseAccess(Sign(hs256, R"({"sub":7})", kSecret, EVP_sha256()), &uid).message(),
            "missing sub");
  EXPECT_EQ(m.ParseAccess(Sign(R"({"alg":"none"})", good, kSecret, EVP_sha256()), &uid).message(),
            "unexpected signing method");
}

TEST(AccessToken, EmptySecretNeverSignsOrAccepts) {
  FakeClock fc;
  Manager empty("", fc.clock());
  std::string token = "unchanged";
  // Issuing must fail and leave the caller's string alone.
  EXPECT_FALSE(empty.IssueAccess(1, &token).ok());
  EXPECT_EQ(token, "unchanged");

  const std::string claims = R"({"exp":1800000900,"sub":"1"})";
  std::string issued;
  ASSERT_FALSE(Manager(kSecret, fc.clock()).IssueAccess(1, &issued));
  // The first two tokens carry the MAC that an empty key really produces, so comparing signatures
  // alone would accept them. The last is a proper token from a Manager that has a secret.
  for (const std::string& t : {Sign(R"({"alg":"HS256"})", claims, "", EVP_sha256()),
                               Sign(R"({"alg":"HS512"})", claims, "", EVP_sha512()),
                               B64u(R"({"alg":"HS256"})") + "." + B64u(claims) + ".", issued}) {
    int64_t uid = -1;
    EXPECT_FALSE(empty.ParseAccess(t, &uid).ok()) << t;
    EXPECT_EQ(uid, -1);
  }
}

TEST(AccessToken, GarbageNeverCrashes) {
  FakeClock fc;
  Manager m(kSecret, fc.clock());
  std::string valid;
  ASSERT_FALSE(m.IssueAccess(3, &valid));
  // Nesting this deep could exhaust the stack of a JSON parser that recurses once per bracket.
  const std::string deep(100000, '[');
  // "e30" is base64url for {}, which gets some entries past decoding and JSON parsing. Others wrap
  // a good token in extra characters or cut its last one, so splitting and decoding must be exact.
  const std::vector<std::string> garbage = {
      "", ".", "..", "...", "a", "a.b", "a.b.c", "a.b.c.d", valid + ".", "." + valid,
      valid + "=", valid + " ", " " + valid, "Bearer " + valid,
      "!!!.@@@.###", "e30.e30.", "e30.e30.e30.", B64u("null") + "." + B64u("null") + ".",
      B64u(deep) + "." + B64u(deep) + ".", B64u("{\"alg\":\"HS256\"") + ".e30.",
      B64u("{\"alg\":\"\xff\xfe\"}") + ".e30.", std::string("e30\0.e30.", 9),
      valid.substr(0, valid.size() - 1), std::string(10000, '.'), std::string(5000, 'A'),
  };
  for (const auto& g : garbage) {
    int64_t uid = -1;
    // Only the first 80 characters are printed, as some inputs run past 100000.
    EXPECT_FALSE(m.ParseAccess(g, &uid).ok()) << g.substr(0, 80);
    EXPECT_EQ(uid, -1);
  }
}

// ---- refresh tokens and helpers ----

TEST(RefreshToken, RandomHexAndThirtyDays) {
  FakeClock fc;
  std::string a, b;
  Time ea, eb;
  ASSERT_FALSE(NewRefreshToken(fc.clock(), &a, &ea));
  ASSERT_FALSE(NewRefreshToken(fc.clock(), &b, &eb));
  EXPECT_NE(a, b);
  for (const std::string* t : {&a, &b}) {
    // 32 random bytes written as lower-case hex.
    EXPECT_EQ(t->size(), 64u);
    EXPECT_TRUE(AllOf(*t, "0123456789abcdef")) << *t;
  }
  // Add takes seconds, and 30 days of 86400 s make 2592000. The quarter second in the clock
  // survives, unlike in an access token's iat.
  EXPECT_EQ(ea, fc.now.Add(2592000));
  EXPECT_EQ(ea.ns - fc.now.ns, 2592000LL * 1000000000LL);
}

TEST(Helpers, DigestsHexAndRandom) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string token(64, 'a');
  // The digest is taken over the token's text, not over the bytes that its hex digits stand for.
  EXPECT_EQ(TokenDigest(token), Sha256Hex(token));
  // Bytes below 0x10 keep their leading zero, so each byte gives exactly two digits.
  EXPECT_EQ(HexLower(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  std::string r;
  ASSERT_TRUE(RandomBytes(0, &r));
  EXPECT_TRUE(r.empty());
  // The output is sized to the requested count; asking for zero bytes above is a success with an
  // empty result.
  ASSERT_TRUE(RandomBytes(33, &r));
  EXPECT_EQ(r.size(), 33u);
}

}  // namespace
}  // namespace pelnik::auth
