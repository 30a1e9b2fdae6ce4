/*
 * Holds a permutation of small indexes as signed bytes, made by shuffling, copied from raw bytes
 * or parsed from text, and printable as space-separated numbers.
 */
#include "permu/permu.h"

#include <utility>

Permu::Permu(unsigned int n, std::mt19937& random) : elements(n) {
  for (unsigned int i = 0; i < n; ++i) elements[i] = static_cast<std::int8_t>(i & 0xFF);
  // One draw per position, the last included, so that a seed fixes every later permutation.
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned int r = static_cast<unsigned int>(random());
    // Fisher–Yates: position i swaps with one drawn from i to n-1.
    std::swap(elements[i], elements[i + r % (n - i)]);
  }
}

Permu::Permu(unsigned int n, const char* src) : elements(src, src + n) {}

Permu::Permu(const std::string& text) {
  unsigned int value = 0;
  bool open = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // Any non-digit separates numbers, and each is taken modulo 256 before the signed cast, so
      // "3 200" gives 3 and -56.
      value = (value * 10 + static_cast<unsigned int>(c - '0')) % 256;
      open = true;
    } else if (open) {
      elements.push_back(static_cast<std::int8_t>(value));
      value = 0;
      open = false;
    }
  }
  if (open) elements.push_back(static_cast<std::int8_t>(value));
}

std::string Permu::to_string() const {
  std::string text;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(static_cast<int>(elements[i]));
  }
  return text;
}

std::int8_t Permu::operator[](unsigned int i) const {
  // Past the stored elements it acts as the identity, cut to a byte.
  if (i < elements.size()) return elements[i];
  return static_cast<std::int8_t>(i & 0xFF);
}

void Permu::shorten_to(unsigned int n) {
  if (elements.size() <= n) return;
  std::vector<std::int8_t> kept;
  for (const std::int8_t e : elements) {
    // Negative elements are below every n and stay.
    if (e < 0 || static_cast<unsigned int>(e) < n) kept.push_back(e);
  }
  elements = std::move(kept);
}
