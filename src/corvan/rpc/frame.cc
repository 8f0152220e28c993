/*
 * Holds frame payloads as shared, read-only bytes and converts frame headers to and from their
 * five wire bytes. Whatever container a payload came from, its owner is kept type-erased beside a
 * raw pointer and size, so readers need not know which it was. Encoding throws on an oversized
 * payload, while decoding reports a bad header as an empty result.
 */
#include "corvan/rpc/frame.h"

#include <algorithm>
#include <cstring>

#include "corvan/core/errors.h"

namespace corvan::rpc {

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

SharedBytes::SharedBytes(std::string text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  // Taken only after the move: a short string keeps its characters inside the object, so a pointer
  // into `text` would dangle.
  data_ = reinterpret_cast<const std::uint8_t*>(owner->data());
  size_ = owner->size();
  owner_ = std::move(owner);
}

SharedBytes SharedBytes::CopyOf(std::span<const std::uint8_t> bytes) {
  return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::pair<SharedBytes, std::span<std::uint8_t>> SharedBytes::AllocateForOverwrite(
    std::size_t size) {
  // new[] without an initialiser leaves the bytes as they are: a reader fills them at once, so an
  // 8 MiB frame costs no memset.
  std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[size == 0 ? 1 : size]);
  std::span<std::uint8_t> writable(buffer.get(), size);
  // Read before `buffer` is moved into the owner, which leaves it null.
  const std::uint8_t* data = buffer.get();
  return {SharedBytes(std::shared_ptr<const void>(std::move(buffer)), data, size), writable};
}

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
  // The size test keeps memcmp away from the null pointer of a default-constructed value.
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

FrameHeaderBytes EncodeFrameHeader(FrameKind kind, std::size_t length, std::uint32_t max_frame) {
  if (length > max_frame) throw core::InvalidOperation("frame exceeds the maximum size");
  const auto value = static_cast<std::uint32_t>(length);
  // A Binary payload of 300 bytes gives 2C 01 00 00 01.
  return FrameHeaderBytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                          static_cast<std::uint8_t>(value >> 16),
                          static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(kind)};
}

std::optional<FrameHeader> DecodeFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize> bytes,
                                             std::uint32_t max_frame) noexcept {
  // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  const std::uint32_t length = std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                               (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
  const std::uint8_t kind = bytes[4];
  if (length > max_frame || kind > static_cast<std::uint8_t>(FrameKind::Binary)) {
    return std::nullopt;
  }
  return FrameHeader{static_cast<FrameKind>(kind), length};
}

}  // namespace corvan::rpc
