#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tensor_engine {

// The bulk random bytes of one sampler call: ChaCha20 keystreams under one
// 256-bit key. The system generator here is the getrandom one, a system call
// per request at a few hundred MB/s, which made the randomness of an
// encryption cost more than everything else; a stream cipher keyed from it is
// the standard CSPRNG construction (libsodium's randombytes_buf_deterministic
// is the same) and runs several times faster.
class RandomStream {
 public:
  using Key = std::array<unsigned char, 32>;

  // A fresh key from libsodium's generator, drawn with the first draw (so a
  // sampler that needs no bulk bytes costs nothing); libsodium must be
  // initialised by then.
  RandomStream() = default;
  explicit RandomStream(const Key& key);
  RandomStream(const RandomStream&) = delete;
  RandomStream& operator=(const RandomStream&) = delete;
  ~RandomStream();

  // The keystream of one draw, under the next nonce (0, 1, 2, ... as a
  // little-endian 64-bit number, so no two draws share keystream), made a
  // piece at a time as it is read: bytes never read cost nothing.
  class Draw {
   public:
    // The next `length` bytes of the draw; every read but the last must be a
    // whole number of 64-byte blocks.
    void read(unsigned char* out, size_t length);

   private:
    friend class RandomStream;
    Draw(const Key& key, uint64_t nonce);
    const Key& key_;
    unsigned char nonce_[8];
    uint64_t block_ = 0;
  };

  Draw next_draw();

  // A whole draw of `length` bytes.
  void draw(unsigned char* out, size_t length) { next_draw().read(out, length); }

 private:
  Key key_{};
  bool keyed_ = false;
  uint64_t draws_ = 0;
};

}  // namespace tensor_engine
