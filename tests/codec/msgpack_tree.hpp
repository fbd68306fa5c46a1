/*
 * Reads a MessagePack byte span by recursive descent into nodes that own their contents. read()
 * takes one marker, then returns a scalar, gathers raw bytes, or calls itself for the items of an
 * array or the pairs of a map; one shared position moves forward with each byte taken. Input that
 * ends early, or a marker the reader does not handle, ends the decode with an exception and no
 * partial tree.
 */
#pragma once

// Test helper: decodes MessagePack bytes into a tree, keeping map entries in their written order, so tests
// can look at what a writer produced without hard-coding every byte.

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::testing {

// kind says which of the fields hold data; the rest keep their defaults. A default node is Nil.
struct MsgpackNode {
  enum class Kind { Nil, Bool, Int, F32, F64, Str, Bin, Array, Map };
  Kind kind = Kind::Nil;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string bytes;  // Str and Bin
  std::vector<MsgpackNode> items;
  std::vector<std::pair<MsgpackNode, MsgpackNode>> entries;

  // The value of the entry whose key is the text `key`; throws when there is none.
  const MsgpackNode& at(std::string_view key) const {
    // The first match wins when a key is repeated. A node that is not a map has no entries, so the
    // lookup throws.
    for (const auto& [k, v] : entries)
      if (k.kind == Kind::Str && k.bytes == key) return v;
    throw std::out_of_range("no key " + std::string(key));
  }
  // Keys come out in written order, duplicates included; a key that is not text is shown by its
  // integer field.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries) out.push_back(k.kind == Kind::Str ? k.bytes : std::to_string(k.integer));
    return out;
  }
};

class MsgpackTreeReader {
 public:
  explicit MsgpackTreeReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  MsgpackNode read() {
    using K = MsgpackNode::Kind;
    const std::uint8_t m = take();
    MsgpackNode n;
    // The one-byte forms carry their value or length in the marker itself: 0xa5 is a text of 5
    // bytes, 0x92 an array of 2.
    if (m <= 0x7f) return integer(m);
    // The signed cast turns 0xff into -1 and 0xe0 into -32.
    if (m >= 0xe0) return integer(static_cast<std::int8_t>(m));
    if ((m & 0xf0) == 0x80) return map(m & 0x0f);
    if ((m & 0xf0) == 0x90) return array(m & 0x0f);
    if ((m & 0xe0) == 0xa0) return str(K::Str, m & 0x1f);
    switch (m) {
      case 0xc0:
        return n;
      case 0xc2:
        n.kind = K::Bool;
        return n;
      case 0xc3:
        n.kind = K::Bool;
        n.boolean = true;
        return n;
      case 0xc4:
        return str(K::Bin, be(1));
      case 0xc5:
        return str(K::Bin, be(2));
      case 0xc6:
        return str(K::Bin, be(4));
      case 0xca: {
        const auto bits = static_cast<std::uint32_t>(be(4));
        float f;
        std::memcpy(&f, &bits, 4);
        n.kind = K::F32;
        n.number = f;
        return n;
      }
      case 0xcb: {
        const std::uint64_t bits = be(8);
        double d;
        std::memcpy(&d, &bits, 8);
        n.kind = K::F64;
        n.number = d;
        return n;
      }
      case 0xcc:
        return integer(static_cast<std::int64_t>(be(1)));
      case 0xcd:
        return integer(static_cast<std::int64_t>(be(2)));
      case 0xce:
        return integer(static_cast<std::int64_t>(be(4)));
      // The cast to the marker's own width restores the sign: 0xff 0x7f after 0xd1 reads as 65407
      // and becomes -129.
      case 0xd0:
        return integer(static_cast<std::int8_t>(be(1)));
      case 0xd1:
        return integer(static_cast<std::int16_t>(be(2)));
      case 0xd2:
        return integer(static_cast<std::int32_t>(be(4)));
      case 0xd9:
        return str(K::Str, be(1));
      case 0xda:
        return str(K::Str, be(2));
      case 0xdb:
        return str(K::Str, be(4));
      case 0xdc:
        return array(be(2));
      case 0xdd:
        return array(be(4));
      case 0xde:
        return map(be(2));
      case 0xdf:
        return map(be(4));
      default:
        throw std::runtime_error("unexpected marker " + std::to_string(m));
    }
  }

  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::uint8_t take() {
    // Every byte passes through this check, so a length larger than the input ends here and not
    // past the span.
    if (pos_ >= bytes_.size()) throw std::runtime_error("unexpected end");
    return bytes_[pos_++];
  }
  // Big-endian: 0x01 0x2c gives 1 * 256 + 44 = 300.
  std::uint64_t be(int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | take();
    return v;
  }
  static MsgpackNode integer(std::int64_t v) {
    MsgpackNode n;
    n.kind = MsgpackNode::Kind::Int;
    n.integer = v;
    return n;
  }
  MsgpackNode str(MsgpackNode::Kind kind, std::uint64_t len) {
    MsgpackNode n;
    n.kind = kind;
    for (std::uint64_t i = 0; i < len; ++i) n.bytes.push_back(static_cast<char>(take()));
    return n;
  }
  MsgpackNode array(std::uint64_t count) {
    MsgpackNode n;
    n.kind = MsgpackNode::Kind::Array;
    for (std::uint64_t i = 0; i < count; ++i) n.items.push_back(read());
    return n;
  }
  MsgpackNode map(std::uint64_t count) {
    MsgpackNode n;
    n.kind = MsgpackNode::Kind::Map;
    for (std::uint64_t i = 0; i < count; ++i) {
      // Two statements fix the order, key before value; as arguments of one call, the two reads
      // could run in either order.
      MsgpackNode k = read();
      MsgpackNode v = read();
      n.entries.emplace_back(std::move(k), std::move(v));
    }
    return n;
  }

  // Not owned: the caller's bytes must outlive the reader, though not the nodes, which hold
  // copies.
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The one value that `bytes` holds; throws when something follows it.
inline MsgpackNode decode_msgpack(std::span<const std::uint8_t> bytes) {
  MsgpackTreeReader reader(bytes);
  MsgpackNode node = reader.read();
  if (!reader.at_end()) throw std::runtime_error("bytes after the value");
  return node;
}

}  // namespace tessaly::testing
