// The samplers' bulk bytes come from a ChaCha20 keystream; with a fixed key
// their output must be exactly what the plain algorithm makes of that
// keystream, computed here word by word straight from libsodium.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor_engine/random_stream.h"
#include "tensor_engine/sampling.h"

namespace {

using tensor_engine::RandomStream;

RandomStream::Key test_key(unsigned char seed) {
  RandomStream::Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(seed + 37 * i);
  return key;
}

// Keystream bytes of draw number `draw` under `key`.
std::vector<unsigned char> keystream(const RandomStream::Key& key, uint64_t draw, size_t length) {
  unsigned char nonce[8];
  for (int k = 0; k < 8; ++k) nonce[k] = static_cast<unsigned char>(draw >> (8 * k));
  std::vector<unsigned char> bytes(length);
  crypto_stream_chacha20(bytes.data(), length, nonce, key.data());
  return bytes;
}

// The large-modulus rule: draws of 1.1 times the missing count of 64-bit
// little-endian words; words below q kept, words below the largest multiple
// of q that fits in 64 bits reduced, the rest dropped.
std::vector<int64_t> reference_residues(const RandomStream::Key& key, int64_t count, uint64_t q) {
  const uint64_t limit = UINT64_MAX / q * q;
  std::vector<int64_t> out;
  for (uint64_t draw = 0; static_cast<int64_t>(out.size()) < count; ++draw) {
    const auto words = static_cast<size_t>(std::llround(1.1 * static_cast<double>(count - out.size())));
    const std::vector<unsigned char> bytes = keystream(key, draw, 8 * words);
    for (size_t i = 0; i < words && static_cast<int64_t>(out.size()) < count; ++i) {
      uint64_t w = 0;
      for (int k = 7; k >= 0; --k) w = (w << 8) | bytes[8 * i + k];
      if (w < q) {
        out.push_back(static_cast<int64_t>(w));
      } else if (w < limit) {
        out.push_back(static_cast<int64_t>(w % q));
      }
    }
  }
  return out;
}

std::vector<int64_t> values(const at::Tensor& x) {
  const at::Tensor c = x.contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

TEST(RandomStream, DrawsAreTheKeystreamsOfSuccessiveNonces) {
  const RandomStream::Key key = test_key(1);
  RandomStream stream(key);
  for (uint64_t draw = 0; draw < 3; ++draw) {
    std::vector<unsigned char> got(100 + draw);
    stream.draw(got.data(), got.size());
    EXPECT_EQ(got, keystream(key, draw, got.size())) << draw;
  }
}

TEST(RandomStream, FreshStreamsHaveDifferentKeys) {
  ASSERT_GE(sodium_init(), 0);
  RandomStream first, second;
  std::vector<unsigned char> a(64), b(64);
  first.draw(a.data(), a.size());
  second.draw(b.data(), b.size());
  EXPECT_NE(a, b);
}

TEST(SampleUniformModStream, IsThePlainRejectionRuleOverTheKeystream) {
  struct Case {
    uint64_t q;
    int64_t count;
  };
  // 3 * 2^61 and 2^62 + 1 reject a quarter of the words and 2^61 + 1 an
  // eighth, so further draws happen (and words are taken eight at a time and
  // one by one in turn); 2^31 is the smallest modulus of this path.
  for (const Case& c : {Case{1125899906826241, 8192}, Case{uint64_t{3} << 61, 5000},
                        Case{(uint64_t{1} << 62) + 1, 777}, Case{(uint64_t{1} << 61) + 1, 1001},
                        Case{uint64_t{1} << 31, 1000}, Case{INT64_MAX, 10}}) {
    const RandomStream::Key key = test_key(static_cast<unsigned char>(c.q));
    RandomStream stream(key);
    at::Tensor x = at::empty({c.count}, at::kLong);
    tensor_engine::sample_uniform_mod(x, static_cast<int64_t>(c.q), stream);
    EXPECT_EQ(values(x), reference_residues(key, c.count, c.q)) << c.q;
  }
}

TEST(SampleUniformModStream, WritesOneColumnInElementOrder) {
  const RandomStream::Key key = test_key(9);
  for (const uint64_t q : {uint64_t{3} << 61, uint64_t{1125899906826241}}) {
    at::Tensor base = at::full({5, 64, 3}, -1, at::kLong);
    // Viewable as one dimension (stride 3) and not (a column of a transpose).
    for (const at::Tensor& t : {base, base.transpose(0, 1)}) {
      t.fill_(-1);
      RandomStream stream(key);
      tensor_engine::sample_uniform_mod(t.select(-1, 1), static_cast<int64_t>(q), stream);
      EXPECT_EQ(values(t.select(-1, 1)), reference_residues(key, t.size(0) * t.size(1), q)) << q;
      EXPECT_TRUE(at::equal(t.select(-1, 0), at::full_like(t.select(-1, 0), -1))) << q;
      EXPECT_TRUE(at::equal(t.select(-1, 2), at::full_like(t.select(-1, 2), -1))) << q;
    }
  }
}

TEST(SampleGaussianStream, IsBoxMullerOverTheKeystream) {
  for (int64_t count : {int64_t{8192}, int64_t{7}, int64_t{1}}) {
    const RandomStream::Key key = test_key(static_cast<unsigned char>(count));
    RandomStream stream(key);
    const at::Tensor e = tensor_engine::sample_gaussian({count}, 3, stream);
    const int64_t pairs = (count + 1) / 2;
    const std::vector<unsigned char> bytes = keystream(key, 0, 8 * static_cast<size_t>(pairs));
    for (int64_t i = 0; i < count; ++i) {
      uint32_t w0 = 0, w1 = 0;
      std::memcpy(&w0, &bytes[8 * (i / 2)], 4);  // little-endian host
      std::memcpy(&w1, &bytes[8 * (i / 2) + 4], 4);
      const float u1 = (static_cast<float>(w0) + 0.5f) * 0x1p-32f;
      const float u2 = (static_cast<float>(w1) + 0.5f) * 0x1p-32f;
      const float r = std::sqrt(-2.0f * std::log(u1));
      float sine = 0.0f, cosine = 0.0f;
      sincosf(6.2831855f * u2, &sine, &cosine);
      const float expected = i % 2 == 0 ? (r * cosine) * 3.0f : (sine * r) * 3.0f;
      ASSERT_EQ(e[i].item<float>(), expected) << count << " " << i;
    }
  }
}

}  // namespace
