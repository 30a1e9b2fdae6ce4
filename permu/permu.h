// A sequence of small signed numbers, as a rule a permutation of 0 to n - 1 that fixes the order
// of a game's players. A value; nothing is checked, so duplicates and negatives are allowed.

#ifndef PERMU_PERMU_H_
#define PERMU_PERMU_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

class Permu {
 public:
  Permu() = default;
  // A random permutation of 0 to n - 1: forward Fisher-Yates drawing from `random` exactly n
  // times.
  Permu(unsigned int n, std::mt19937& random);
  // The n bytes at src, unchanged. Requires: n readable bytes.
  Permu(unsigned int n, const char* src);
  // The decimal numbers in the text, each taken modulo 256; anything but a digit separates.
  explicit Permu(const std::string& text);
  Permu(const Permu&) = default;
  Permu& operator=(const Permu&) = default;

  // The elements as signed decimals, one blank between neighbours.
  std::string to_string() const;
  // Element i, or beyond the end the low 8 bits of i: the identity as far as 127.
  std::int8_t operator[](unsigned int i) const;
  // Keeps, in order, the elements below n; does nothing when there are n or fewer.
  void shorten_to(unsigned int n);
  unsigned int size() const { return static_cast<unsigned int>(elements.size()); }

 private:
  std::vector<std::int8_t> elements;
};

#endif  // PERMU_PERMU_H_
