#include "codecs/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Readable parameter values in test output.
void PrintTo(Sha256Engine engine, std::ostream* out) {
  *out << (engine == Sha256Engine::sha_ni ? "sha_ni" : "portable");
}

namespace {

std::string hash_hex(Sha256& sha, std::string_view message) {
  sha.update(message.data(), message.size());
  return to_lower_hex(sha.finish());
}

// Every test here runs once per engine; SHA-NI cases are skipped on CPUs without it.
class Sha256PerEngine : public ::testing::TestWithParam<Sha256Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Sha256Engine::sha_ni && !sha_ni_available()) {
      GTEST_SKIP() << "this CPU has no SHA-NI (CPUID SHA, SSE4.1, SSSE3)";
    }
  }
  Sha256 make() const {
    Sha256 sha(GetParam());
    EXPECT_EQ(sha.engine(), GetParam());
    return sha;
  }
};

TEST_P(Sha256PerEngine, KnownDigests) {
  struct Case {
    std::string message;
    std::string_view digest;
  };
  const Case cases[] = {
      // NIST examples.
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "op"
       "qrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // Lengths around the point where the length field no longer fits the last block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  Sha256 sha = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The same object for every case: finish() must leave it ready for the next message.
    EXPECT_EQ(hash_hex(sha, c.message), c.digest);
  }
}

TEST_P(Sha256PerEngine, MillionAsInOddPieces) {
  const std::string a(1'000'000, 'a');
  Sha256 sha = make();
  // 997-byte pieces leave a different partial block pending after every update.
  for (std::size_t at = 0; at < a.size(); at += 997) {
    sha.update(a.data() + at, std::min<std::size_t>(997, a.size() - at));
  }
  EXPECT_EQ(to_lower_hex(sha.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_P(Sha256PerEngine, EverySplitOfTwoUpdates) {
  std::vector<std::uint8_t> message(200);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = (i * 37 + 11) & 0xff;
  for (std::size_t split = 0; split <= message.size(); ++split) {
    SCOPED_TRACE(split);
    Sha256 sha = make();
    sha.update(message.data(), split);
    sha.update(message.data() + split, message.size() - split);
    EXPECT_EQ(to_lower_hex(sha.finish()),
              "5e48d64839a8bff5e2471507af6a49f9990817df437857f4a2007df41266e1b5");
  }
}

// 64 MiB of pseudo-random bytes in a temporary file, hashed in 8192-byte reads the way a DLL is
// hashed, against the system's sha256sum.
class Sha256LargeFile : public Sha256PerEngine {
 protected:
  static void SetUpTestSuite() {
    if (std::system("sha256sum --version >/dev/null 2>&1") != 0) return;
    path_ = std::filesystem::temp_directory_path() /
            ("orvane_sha256_" + std::to_string(std::random_device{}()) + ".bin");
    std::vector<std::uint64_t> words(64 << 20 >> 3);
    std::mt19937_64 random(20240607);
    for (auto& word : words) word = random();
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), words.size() * 8);
    expected_ = sha256sum(path_);
  }
  static void TearDownTestSuite() {
    if (!path_.empty()) std::filesystem::remove(path_);
  }

  // Empty when sha256sum gives no digest.
  static std::string sha256sum(const std::filesystem::path& path) {
    FILE* pipe = popen(("sha256sum '" + path.string() + "'").c_str(), "r");
    if (pipe == nullptr) return {};
    char line[65] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    return read ? std::string(line) : std::string();
  }

  static inline std::filesystem::path path_;
  static inline std::string expected_;
};

TEST_P(Sha256LargeFile, MatchesSha256sum) {
  if (expected_.size() != 64) GTEST_SKIP() << "sha256sum is not available";
  std::ifstream file(path_, std::ios::binary);
  ASSERT_TRUE(file);
  Sha256 sha = make();
  std::vector<char> piece(8192);
  std::size_t total = 0;
  while (file.read(piece.data(), piece.size()) || file.gcount() > 0) {
    sha.update(piece.data(), static_cast<std::size_t>(file.gcount()));
    total += static_cast<std::size_t>(file.gcount());
  }
  EXPECT_EQ(total, std::size_t{64} << 20);
  EXPECT_EQ(to_lower_hex(sha.finish()), expected_);
}

std::string engine_name(const ::testing::TestParamInfo<Sha256Engine>& info) {
  return info.param == Sha256Engine::sha_ni ? "ShaNi" : "Portable";
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256PerEngine,
                         ::testing::Values(Sha256Engine::portable, Sha256Engine::sha_ni),
                         engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, Sha256LargeFile,
                         ::testing::Values(Sha256Engine::portable, Sha256Engine::sha_ni),
                         engine_name);

TEST(Sha256, EngineReportsWhatRuns) {
  const Sha256Engine best = sha_ni_available() ? Sha256Engine::sha_ni : Sha256Engine::portable;
  EXPECT_EQ(Sha256().engine(), best);
  EXPECT_EQ(Sha256(Sha256Engine::automatic).engine(), best);
  EXPECT_EQ(Sha256(Sha256Engine::sha_ni).engine(), best);
  EXPECT_EQ(Sha256(Sha256Engine::portable).engine(), Sha256Engine::portable);
}

}  // namespace
}  // namespace orvane
