#include "common/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace viduvurar {

void secure_zero(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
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
