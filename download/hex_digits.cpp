#include "download/hex_digits.h"

#include <cstring>

// BRINEHOST_PORTABLE_DIGITS takes the byte-at-a-time decoders of a 32-bit build here too.
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(BRINEHOST_PORTABLE_DIGITS)
#include <emmintrin.h>
#define HEX_READER_SSE2 1
#endif

#include "download/hex_reader.h"

uint32_t parseHexDigits(int count, const char*& cursor, uint8_t& recordSum) {
  uint32_t value = 0;
  for (int digit = 1; digit <= count; ++digit) {
    uint8_t digitValue = DIGIT_VALUES[static_cast<uint8_t>(*cursor++)];
    if (digitValue == NOT_A_DIGIT) return HEX_DIGITS_FAILED;
    value = value << 4 | digitValue;
    if (digit % 2 == 0) recordSum = static_cast<uint8_t>(recordSum + value);
  }
  return value;
}

#if HEX_READER_SSE2

namespace {

// 0xFF for the first n bytes from KEEP_BYTES + 16 - n on.
alignas(16) constexpr std::array<uint8_t, 32> KEEP_BYTES = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Sixteen characters at `text` into eight bytes at `out`, the bytes that `keep` keeps added
// to `sums`; gives a bit for each character that is a hex digit. Each byte depends on its
// own two characters alone, so those before a bad one come out right.
inline uint32_t decodeRecordGroup(const uint8_t* text, uint8_t* out, __m128i keep, __m128i& sums) {
  __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  __m128i digitValue = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  __m128i letterValue = _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  // Unsigned: x <= n exactly where x minus n saturates to 0.
  __m128i isDigit =
      _mm_cmpeq_epi8(_mm_subs_epu8(digitValue, _mm_set1_epi8(9)), _mm_setzero_si128());
  __m128i isLetter =
      _mm_cmpeq_epi8(_mm_subs_epu8(letterValue, _mm_set1_epi8(5)), _mm_setzero_si128());
  // A digit's letter value wraps above 0xD8, a letter's digit value is at least 0x11.
  __m128i nibbles = _mm_min_epu8(digitValue, _mm_add_epi8(letterValue, _mm_set1_epi8(10)));
  __m128i bytes = _mm_and_si128(
      _mm_or_si128(_mm_slli_epi16(nibbles, 4), _mm_srli_epi16(nibbles, 8)), _mm_set1_epi16(0xFF));
  bytes = _mm_and_si128(bytes, keep);
  sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, _mm_setzero_si128()));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)));
}

}  // namespace

int32_t decodeRecordBytes(const char* text, uint32_t byteCount, uint8_t* out) {
  const auto* chars = reinterpret_cast<const uint8_t*>(text);
  uint32_t digits = 2 * byteCount;
  __m128i sums = _mm_setzero_si128();
  __m128i all = _mm_set1_epi8(-1);
  uint32_t valid = 0xFFFF;
  uint32_t at = 0;
  for (; at + 16 <= digits; at += 16)
    valid &= decodeRecordGroup(chars + at, out + at / 2, all, sums);
  if (uint32_t rest = digits - at; rest != 0) {
    __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(KEEP_BYTES.data() + 16 - rest));
    valid &= decodeRecordGroup(chars + at, out + at / 2, keep, sums) | (0xFFFFu << rest);
  }
  if ((valid & 0xFFFF) != 0xFFFF) return -1;
  return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}

#else

// A byte at a time; a bad pair gives 0, and four zeros follow the bytes, as the groups of
// the SSE2 decoder leave them.
int32_t decodeRecordBytes(const char* text, uint32_t byteCount, uint8_t* out) {
  int32_t sum = 0;
  bool valid = true;
  for (uint32_t i = 0; i < byteCount; ++i) {
    const char* digits = text + 2 * i;
    uint8_t ignored = 0;
    uint32_t value = parseHexDigits(2, digits, ignored);
    valid = valid && value != HEX_DIGITS_FAILED;
    out[i] = value != HEX_DIGITS_FAILED ? static_cast<uint8_t>(value) : 0;
    sum += out[i];
  }
  std::memset(out + byteCount, 0, 4);
  return valid ? sum : -1;
}

#endif
