#include "common/secret.hpp"

#include <string.h>

#include <cstring>

namespace viduvurar {

void secure_zero(void* p, std::size_t n) noexcept {
  // glibc's explicit_bzero: memset behind a compiler barrier, so the stores
  // are never dropped as dead. It zeroes a 112-byte HMAC state in a few
  // vector stores, where OPENSSL_cleanse's word loop takes about eighty
  // instructions, and every page tag and commit slot tag wipes several.
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

SecretBytes::SecretBytes(std::size_t n) : data_(n ? new std::uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(const void* data, std::size_t n) : SecretBytes(n) {
  if (n != 0) std::memcpy(data_.get(), data, n);
}

SecretBytes::SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) {
  o.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    clear();
    data_ = std::move(o.data_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() noexcept {
  secure_zero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace viduvurar
