/*
 * Generates ChaCha20 keystream for samplers. A RandomStream holds one key, either given to the
 * constructor or filled from libsodium's generator at the first next_draw, and numbers its draws.
 * Each Draw refers to that key under its own nonce and reads successive 64-byte blocks, so a Draw
 * must not outlive its stream, whose destructor wipes the key.
 */
#include "tensor_engine/random_stream.h"

#include <sodium.h>

#include <cstring>

static_assert(crypto_stream_chacha20_KEYBYTES == 32, "ChaCha20 keys are 32 bytes");
static_assert(crypto_stream_chacha20_NONCEBYTES == 8, "ChaCha20 nonces are 8 bytes");

namespace tensor_engine {

RandomStream::RandomStream(const Key& key) : key_(key), keyed_(true) {}

RandomStream::~RandomStream() { sodium_memzero(key_.data(), key_.size()); }

RandomStream::Draw RandomStream::next_draw() {
  if (!keyed_) {
    randombytes_buf(key_.data(), key_.size());
    keyed_ = true;
  }
  return Draw(key_, draws_++);
}

RandomStream::Draw::Draw(const Key& key, uint64_t nonce) : key_(key) {
  // Little-endian: nonce 5 becomes the bytes 05 00 00 00 00 00 00 00.
  for (size_t k = 0; k < sizeof nonce_; ++k) nonce_[k] = static_cast<unsigned char>(nonce >> (8 * k));
}

void RandomStream::Draw::read(unsigned char* out, size_t length) {
  if (length == 0) return;
  // The keystream from block block_ on: zeros encrypted in place.
  std::memset(out, 0, length);
  crypto_stream_chacha20_xor_ic(out, out, length, nonce_, block_, key_.data());
  block_ += length / 64;
}

}  // namespace tensor_engine
