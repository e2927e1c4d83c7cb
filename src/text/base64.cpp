/*
 * Encodes and decodes standard Base64 through OpenSSL's block routines, feeding them pieces small
 * enough for their int lengths. Decoding takes only a length that is a multiple of four and trims
 * the zero bytes the routine writes for padding.
 */
#include "text/base64.hpp"

#include <openssl/evp.h>

namespace bc {

std::string base64_encode(std::string_view bytes) {
  // Every three input bytes, or a final partial group, become four characters: 4 bytes give 4 *
  // ((4 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in pieces that are a multiple of 3.
  constexpr std::size_t piece = 3 * (1 << 20);
  std::size_t in = 0, pos = 0;
  while (in < bytes.size()) {
    const std::size_t n = std::min(piece, bytes.size() - in);
    const int w =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + pos),
                        reinterpret_cast<const unsigned char*>(bytes.data() + in), static_cast<int>(n));
    pos += static_cast<std::size_t>(w);
    in += n;
  }
  out.resize(pos);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::string out(3 * (text.size() / 4), '\0');
  constexpr std::size_t piece = 4 * (1 << 20);
  std::size_t in = 0, pos = 0;
  while (in < text.size()) {
    const std::size_t n = std::min(piece, text.size() - in);
    const int w =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + pos),
                        reinterpret_cast<const unsigned char*>(text.data() + in), static_cast<int>(n));
    if (w < 0) return std::nullopt;
    pos += static_cast<std::size_t>(w);
    in += n;
  }
  // EVP_DecodeBlock counts padding as zero bytes.
  std::size_t pad = 0;
  // The piece size is a multiple of four, so padding can only be at the very end. For "QQ==" the
  // routine writes 3 bytes; two "=" make pad 2 and leave 1.
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(pos - pad);
  return out;
}

}  // namespace bc
