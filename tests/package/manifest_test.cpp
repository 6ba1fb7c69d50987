// The manifest and key readers: what they take, and everything else they refuse.
#include "package/manifest.h"

#include <gtest/gtest.h>
#include <nettle/eddsa.h>

#include <string>
#include <vector>

namespace {

const std::string kDigest = std::string(64, 'a') + "\n";

TEST(ManifestTest, ReadsBackWhatItWritesAndRefusesEverythingElse) {
  manifest::Manifest written;
  written.items.push_back({"Vostrel.ini", 0x80, 1792, {}});
  written.items.push_back({"Apps\\Nav ü.exe", 0x1, 0, {}});
  written.items.push_back({"Data\\two pieces.bin", 0x80, manifest::kPieceSize + 1, {}});
  written.items[0].pieces.resize(1);
  written.items[0].pieces[0].fill(0xab);
  written.items[2].pieces.resize(2);
  written.items[2].pieces[1].fill(0x01);
  const std::string text = manifest::FormatManifest(written);
  manifest::Manifest read;
  std::string error;
  ASSERT_TRUE(manifest::ParseManifest(text, &read, &error)) << error;
  EXPECT_EQ(read.items, written.items);
  EXPECT_EQ(read.FindFolded("vostrel.INI"), &read.items[0]);
  EXPECT_EQ(read.Find("vostrel.INI"), nullptr);

  const std::string head = "vostrel-manifest 2\n";
  const struct {
    const char* why;
    std::string text;
  } refused[] = {
      {"no format line", "1 00000080 a\n" + kDigest},
      {"another version", "vostrel-manifest 1\n"},
      {"no final line feed", head + "1 00000080 a\n" + std::string(64, 'a')},
      {"upper-case digest", head + "1 00000080 a\n" + std::string(64, 'A') + "\n"},
      {"short digest", head + "1 00000080 a\n" + std::string(62, 'a') + "\n"},
      {"a piece without its digest", head + "65537 00000080 a\n" + kDigest},
      {"a digest too many", head + "1 00000080 a\n" + kDigest + kDigest},
      {"a digest for an empty member", head + "0 00000080 a\n" + kDigest},
      {"leading zero", head + "01 00000080 a\n" + kDigest},
      {"past 32 bits", head + "4294967296 00000080 a\n"},
      {"signed length", head + "-1 00000080 a\n"},
      {"short attributes", head + "1 80 a\n" + kDigest},
      {"empty name", head + "1 00000080 \n" + kDigest},
      {"carriage return in a name", head + "1 00000080 a\r\n" + kDigest},
      {"the signature member", head + "1 00000080 <signature>\n" + kDigest},
      {"a repeated name", head + "1 00000080 a\n" + kDigest + "1 00000080 a\n" + kDigest},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(manifest::ParseManifest(c.text, &read, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(ManifestTest, EntriesMustBeTheManifestsInOrder) {
  manifest::Manifest listed;
  listed.items = {{"a", 0x80, 1, {}}, {"b", 0x80, 2, {}}};
  using V = manifest::EntryView;
  const struct {
    std::vector<V> entries;
    const char* problem;  // null: they match
  } cases[] = {
      {{{"<signature>", 0x80, 900}, {"a", 0x80, 1}, {"b", 0x80, 2}}, nullptr},
      {{{"a", 0x80, 1}, {"b", 0x80, 2}, {"c", 0x80, 0}}, "the member \"c\" is not in the manifest"},
      {{{"a", 0x80, 1}}, "the manifest's member \"b\" is not in the package"},
      {{{"b", 0x80, 2}, {"a", 0x80, 1}}, "the member \"b\" is where the manifest has \"a\""},
      {{{"a", 0x80, 1}, {"b", 0x80, 3}},
       "the member \"b\" differs from the manifest in length or attributes"},
      {{{"a", 0x01, 1}, {"b", 0x80, 2}},
       "the member \"a\" differs from the manifest in length or attributes"},
  };
  for (const auto& c : cases) {
    const auto problem = manifest::CompareEntries(listed, c.entries);
    EXPECT_EQ(problem.value_or("(match)"), c.problem != nullptr ? c.problem : "(match)");
  }
}

// The DER that openssl writes for the seed 0x01..0x20 and its public key.
const char kPrivatePem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\n"
    "-----END PRIVATE KEY-----\n";

TEST(ManifestTest, KeysAreTheFixedEd25519DerInPem) {
  manifest::PrivateKey seed;
  std::string error;
  ASSERT_TRUE(manifest::ParsePrivateKeyPem(kPrivatePem, &seed, &error)) << error;
  for (std::size_t i = 0; i < seed.size(); ++i) EXPECT_EQ(seed[i], i + 1);
  EXPECT_EQ(manifest::PrivateKeyPem(seed), kPrivatePem);
  // CR LF line ends and blanks around the block are taken.
  std::string crlf = std::string("\n  ") + kPrivatePem;
  for (std::size_t at = crlf.find('\n', 4); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }
  EXPECT_TRUE(manifest::ParsePrivateKeyPem(crlf, &seed, &error)) << error;

  manifest::PublicKey key;
  key.fill(7);
  const std::string publicPem = manifest::PublicKeyPem(key);
  manifest::PublicKey back;
  ASSERT_TRUE(manifest::ParsePublicKeyPem(publicPem, &back, &error)) << error;
  EXPECT_EQ(back, key);

  const struct {
    const char* why;
    std::string pem;
  } refused[] = {
      {"a private key as public", kPrivatePem},
      {"two blocks", publicPem + publicPem},
      {"not base64", "-----BEGIN PUBLIC KEY-----\nMCow*QYDK2VwAyEA\n-----END PUBLIC KEY-----"},
      {"padding inside", "-----BEGIN PUBLIC KEY-----\nMC==MCow\n-----END PUBLIC KEY-----"},
      // An X25519 key: the same length, another algorithm.
      {"another algorithm",
       "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEABwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=\n"
       "-----END PUBLIC KEY-----\n"},
      {"truncated", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEABwcH\n-----END PUBLIC KEY-----"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(manifest::ParsePublicKeyPem(c.pem, &back, &error));
  }
}

}  // namespace

namespace {

manifest::PublicKey KeyFromHex(const std::string& hex) {
  manifest::PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return key;
}

// The points of small order, each as its canonical encoding.
const char* const kSmallOrderPoints[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

// A key for which the neutral point R and S = 0 sign something means anybody can sign for it:
// the reader must refuse exactly such keys. Nettle's verification shows each point is one.
TEST(ManifestTest, KeysThatAnybodyCanSignForAreRefused) {
  manifest::Signature forged{};
  forged[0] = 0x01;  // R: the neutral point; S: 0
  for (const char* hex : kSmallOrderPoints) {
    SCOPED_TRACE(hex);
    const manifest::PublicKey key = KeyFromHex(hex);
    int forgeries = 0;
    for (uint8_t message = 0; message < 64; ++message) {
      forgeries += ed25519_sha512_verify(key.data(), 1, &message, forged.data());
    }
    EXPECT_GT(forgeries, 0);
    manifest::PublicKey read;
    std::string error;
    EXPECT_FALSE(manifest::ParsePublicKeyPem(manifest::PublicKeyPem(key), &read, &error));
    EXPECT_NE(error.find("small order"), std::string::npos) << error;
  }
}

}  // namespace
