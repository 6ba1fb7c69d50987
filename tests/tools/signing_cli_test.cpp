// Signing packages with vostrel and checking them with openssl, and the other way round, from
// the bytes that docs/signing.md documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "package/container_format.h"
#include "support/command_test.h"
#include "support/terminal_fixture.h"

namespace {

using ::testing::HasSubstr;
using testing_support::CommandResult;
using testing_support::ReadHostFile;
using testing_support::WriteHostFile;

class SigningCliTest : public testing_support::CommandTest {
 protected:
  void SetUp() override {
    WriteHostFile(Path("Vostrel.ini"), "[SoftwareToUpdate]\r\n");
    WriteHostFile(Path("tree/Apps/Nav.exe"), std::string(300000, 'N'));
    WriteHostFile(Path("tree/readme.txt"), "read me");
  }
  // A shell command in the test's folder; its exit code and output.
  CommandResult Shell(const std::string& command) {
    const std::string out = Path("shell.txt");
    const int status =
        std::system(("cd " + Q("") + " && (" + command + ") >'" + out + "' 2>&1").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadHostFile(out), ""};
  }
  CommandResult Build(const std::string& extra = "") {
    return Vostrel("pack build " + Q("p.bin") + " --ini " + Q("Vostrel.ini") + " --dir " +
                   Q("tree") + extra);
  }
  // The fingerprint as docs/signing.md derives it with openssl.
  std::string OpensslFingerprint(const std::string& publicPem) {
    return Shell("openssl pkey -pubin -in " + publicPem +
                 " -outform DER | tail -c 32 | sha256sum | head -c 16")
        .out;
  }
};

TEST_F(SigningCliTest, AnOpensslKeySignsAndOpensslChecksTheDocumentedBytes) {
  ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out priv.pem && "
                  "openssl pkey -in priv.pem -pubout -out pub.pem")
                .exitCode,
            0);
  const CommandResult build = Build(" --sign " + Q("priv.pem"));
  ASSERT_EQ(build.exitCode, 0) << build.err;
  const std::string fingerprint = OpensslFingerprint("pub.pem");
  ASSERT_EQ(fingerprint.size(), 16u);

  const CommandResult list = Vostrel("pack list " + Q("p.bin"));
  EXPECT_THAT(list.out, HasSubstr("signature: signed by key " + fingerprint + "\n"));
  // The signature member comes first, so a terminal reads it before any other.
  EXPECT_LT(list.out.find("<signature>"), list.out.find("Vostrel.ini"));

  const CommandResult checked = Shell(
      std::string(VOSTREL_BINARY) +
      " pack extract p.bin '<signature>' -C x && n=$(stat -c %s 'x/<signature>') && "
      "head -c $((n - 96)) 'x/<signature>' > manifest.txt && "
      "tail -c 96 'x/<signature>' | head -c 64 > sig.bin && "
      "openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in manifest.txt -sigfile sig.bin");
  EXPECT_EQ(checked.exitCode, 0) << checked.out;
  EXPECT_THAT(checked.out, HasSubstr("Signature Verified Successfully"));
  // Each member's line is followed by the BLAKE3 digests of its 64 KiB pieces, as b3sum
  // prints them.
  const std::string text = ReadHostFile(Path("manifest.txt"));
  const std::string line = "\n300000 00000080 Apps\\Nav.exe\n";
  ASSERT_THAT(text, HasSubstr(line));
  const CommandResult pieces = Shell(std::string(VOSTREL_BINARY) +
                                     " pack extract p.bin 'Apps\\Nav.exe' -C y > /dev/null && "
                                     "split -b 65536 -d y/Apps/Nav.exe piece. && "
                                     "b3sum piece.* | cut -d' ' -f1");
  ASSERT_EQ(pieces.exitCode, 0) << pieces.err;
  EXPECT_EQ(text.substr(text.find(line) + line.size(), 5 * 65), pieces.out);

  EXPECT_EQ(Vostrel("pack verify " + Q("p.bin") + " --key " + Q("pub.pem")).exitCode, 0);
  ASSERT_EQ(
      Shell("openssl genpkey -algorithm ed25519 | openssl pkey -pubout -out other.pem").exitCode,
      0);
  const CommandResult other = Vostrel("pack verify " + Q("p.bin") + " --key " + Q("other.pem"));
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_THAT(other.err, HasSubstr("not signed by key " + OpensslFingerprint("other.pem")));
}

TEST_F(SigningCliTest, KeygenWritesKeysThatOpensslReadsAndKeepsThePrivateOnePrivate) {
  const CommandResult made = Vostrel("pack keygen " + Q("priv.pem") + " " + Q("pub.pem"));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(Shell("openssl pkey -in priv.pem -pubout").out, ReadHostFile(Path("pub.pem")));
  EXPECT_THAT(made.out, HasSubstr("key " + OpensslFingerprint("pub.pem")));
  struct stat info {};
  ASSERT_EQ(::stat(Path("priv.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An existing private key is never overwritten.
  const std::string before = ReadHostFile(Path("priv.pem"));
  EXPECT_EQ(Vostrel("pack keygen " + Q("priv.pem") + " " + Q("pub2.pem")).exitCode, 64);
  EXPECT_EQ(ReadHostFile(Path("priv.pem")), before);

  // A public key where a private one belongs is refused naming the file.
  ASSERT_EQ(Build().exitCode, 0);
  const CommandResult wrong = Vostrel("pack sign " + Q("p.bin") + " --key " + Q("pub.pem"));
  EXPECT_EQ(wrong.exitCode, 64);
  EXPECT_THAT(wrong.err, HasSubstr(Path("pub.pem") + ": expected one \"-----BEGIN PRIVATE KEY"));
}

TEST_F(SigningCliTest, ASignatureMadeByHandOverTheManifestIsAttached) {
  ASSERT_EQ(Build().exitCode, 0);
  ASSERT_EQ(Vostrel("pack keygen " + Q("priv.pem") + " " + Q("pub.pem")).exitCode, 0);
  ASSERT_EQ(Vostrel("pack manifest " + Q("p.bin") + " -o " + Q("m.txt")).exitCode, 0);
  ASSERT_EQ(Shell("openssl pkeyutl -sign -inkey priv.pem -rawin -in m.txt -out sig.bin").exitCode,
            0);
  // A signature of another manifest is refused and leaves the package as it was.
  WriteHostFile(Path("tree/readme.txt"), "read me again");
  ASSERT_EQ(
      Vostrel("pack build " + Q("q.bin") + " --ini " + Q("Vostrel.ini") + " --dir " + Q("tree"))
          .exitCode,
      0);
  const std::string unsignedQ = ReadHostFile(Path("q.bin"));
  const CommandResult refused = Vostrel("pack sign " + Q("q.bin") + " --signature " + Q("sig.bin") +
                                        " --public " + Q("pub.pem"));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("not the key's signature"));
  EXPECT_EQ(ReadHostFile(Path("q.bin")), unsignedQ);

  const CommandResult attached = Vostrel("pack sign " + Q("p.bin") + " --signature " +
                                         Q("sig.bin") + " --public " + Q("pub.pem"));
  ASSERT_EQ(attached.exitCode, 0) << attached.err;
  EXPECT_EQ(Vostrel("pack verify " + Q("p.bin") + " --key " + Q("pub.pem")).exitCode, 0);
  // Signing again replaces the signature rather than signing it.
  ASSERT_EQ(Vostrel("pack sign " + Q("p.bin") + " --key " + Q("priv.pem")).exitCode, 0);
  EXPECT_EQ(Vostrel("pack manifest " + Q("p.bin")).out, ReadHostFile(Path("m.txt")));
}

TEST_F(SigningCliTest, VerifyFindsAMemberChangedAfterSigning) {
  ASSERT_EQ(Vostrel("pack keygen " + Q("priv.pem") + " " + Q("pub.pem")).exitCode, 0);
  ASSERT_EQ(Build(" --sign " + Q("priv.pem")).exitCode, 0);
  // One byte of a member changed, the checksum made to hold again: only the manifest sees it.
  std::string bytes = ReadHostFile(Path("p.bin"));
  const std::size_t at = bytes.size() - 4 - 3;  // inside the last member's data
  const uint8_t old = static_cast<uint8_t>(~bytes[at]);
  bytes[at] = static_cast<char>(~(old ^ 0x01));
  // The checksum, summed in the same reads that hash the pieces, fails first.
  WriteHostFile(Path("p.bin"), bytes);
  const CommandResult summed = Vostrel("pack verify " + Q("p.bin") + " --key " + Q("pub.pem"));
  EXPECT_EQ(summed.exitCode, 1);
  EXPECT_THAT(summed.err, HasSubstr("bad package: the checksum fails"));
  const uint32_t sum =
      container::LoadLe32(reinterpret_cast<const uint8_t*>(&bytes[bytes.size() - 4]));
  uint8_t stored[4];
  container::StoreLe32(stored, ~(~sum - old + (old ^ 0x01)));
  bytes.replace(bytes.size() - 4, 4, reinterpret_cast<const char*>(stored), 4);
  WriteHostFile(Path("p.bin"), bytes);

  const CommandResult verify = Vostrel("pack verify " + Q("p.bin") + " --key " + Q("pub.pem"));
  EXPECT_EQ(verify.exitCode, 1);
  EXPECT_THAT(verify.out, HasSubstr("sound"));
  EXPECT_THAT(verify.out, HasSubstr(", but the member \"readme.txt\" differs from its manifest"));
}

TEST_F(SigningCliTest, ATerminalsKeysDecideCheckAndTheDesktopRefusesUnsignedPackages) {
  ASSERT_EQ(Vostrel("pack keygen " + Q("priv.pem") + " " + Q("pub.pem")).exitCode, 0);
  ASSERT_EQ(Vostrel("pack keygen " + Q("other.pem") + " " + Q("otherpub.pem")).exitCode, 0);
  ASSERT_EQ(Build(" --sign " + Q("priv.pem")).exitCode, 0);
  ASSERT_EQ(Vostrel("sim init " + Q("term")).exitCode, 0);
  const std::string config = Path("term/terminal.json");
  const auto trust = [&](const std::string& pem) {
    nlohmann::json json = nlohmann::json::parse(ReadHostFile(config));
    json["security"]["trusted_keys"] = {ReadHostFile(Path(pem))};
    WriteHostFile(config, json.dump());
  };
  trust("otherpub.pem");
  const CommandResult refused = Vostrel("pack check " + Q("p.bin") + " --terminal " + Q("term"));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.out, HasSubstr("signature: the terminal refuses the package: key "));
  // The same verdict for programs, and the signer in the listing.
  const CommandResult refusedJson =
      Vostrel("pack check " + Q("p.bin") + " --terminal " + Q("term") + " --json");
  EXPECT_EQ(refusedJson.exitCode, 1);
  const nlohmann::json verdict = nlohmann::json::parse(refusedJson.out)["signature"];
  EXPECT_EQ(verdict["terminal_accepts"], false);
  EXPECT_THAT(verdict["terminal_refusal"].get<std::string>(),
              HasSubstr("is not one the terminal trusts"));
  const nlohmann::json listed =
      nlohmann::json::parse(Vostrel("pack list " + Q("p.bin") + " --json").out)["signature"];
  EXPECT_EQ(listed["signed"], true);
  EXPECT_EQ(listed["key"], OpensslFingerprint("pub.pem"));
  trust("pub.pem");
  const CommandResult accepted = Vostrel("pack check " + Q("p.bin") + " --terminal " + Q("term"));
  EXPECT_THAT(accepted.out, HasSubstr("signature: the terminal accepts it (key "));

  // A terminal made to trust a file that holds no key is not made at all: made, it would trust
  // nothing and take every package.
  const CommandResult noKey = Vostrel("sim init " + Q("bad") + " --trust " + Q("Vostrel.ini"));
  EXPECT_EQ(noKey.exitCode, 64);
  EXPECT_THAT(noKey.err, HasSubstr(Path("Vostrel.ini") + ": expected one \"-----BEGIN PUBLIC KEY"));
  EXPECT_FALSE(std::filesystem::exists(Path("bad")));

  ASSERT_EQ(Vostrel("pack build " + Q("u.bin") + " --ini " + Q("Vostrel.ini")).exitCode, 0);
  std::filesystem::create_directories(Path("root"));
  const CommandResult serve = Vostrel("desktop serve --package " + Q("u.bin") + " --root " +
                                      Q("root") + " --require-signature " + Q("pub.pem"));
  EXPECT_EQ(serve.exitCode, 1);
  EXPECT_THAT(serve.err,
              HasSubstr("refusing to serve " + Path("u.bin") + ": the package is not signed"));
  EXPECT_TRUE(std::filesystem::is_empty(Path("root")));
}

}  // namespace
