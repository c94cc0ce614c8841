// The byte form of a buffer: records of one type byte and a little-endian
// payload, back to back, with no header and no end mark. The decoder takes
// bytes from clients, so every count and length is checked in 64 bits
// against the bytes left before anything is stored for its record.
#include <cstring>

#include "kel/serialize/seriated_buff.h"
#include "kel/serialize/seriated_buff_impl.h"

namespace kel {
namespace {

// Payload size of a single record, 0 for strings and codes without one.
constexpr std::size_t SinglePayload(unsigned code) {
  return code == st_dump ? 0 : SeriatedElementSize(code);
}

std::uint32_t ReadU32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void AppendU32(std::vector<char>& out, std::uint32_t v) {
  char bytes[4];
  std::memcpy(bytes, &v, 4);
  out.insert(out.end(), bytes, bytes + 4);
}

void AppendBytes(std::vector<char>& out, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  out.insert(out.end(), c, c + n);
}

}  // namespace

void xTSeriatedBuff::SetSeriatedData(const std::vector<char>& data) {
  SetSeriatedDataRange(data.data(), data.data() + data.size());
}

void xTSeriatedBuff::SetSeriatedDataRange(const char* first, const char* last) {
  clear_data();
  set_seriated_data(first, last);
}

void xTSeriatedBuff::AppendSeriatedData(const std::vector<char>& data) {
  AppendSeriatedDataRange(data.data(), data.data() + data.size());
}

void xTSeriatedBuff::AppendSeriatedDataRange(const char* first, const char* last) {
  set_seriated_data(first, last);
}

void xTSeriatedBuff::GetSeriatedDataRange(pos_t first, pos_t last,
                                          std::vector<char>& out) const {
  const unsigned from = position(first);
  const unsigned to = position(last);
  if (from >= to) return;
  if (to > size()) throw serialize_error(kErrBadPositioner);
  get_seriated_data(from, to, out);
}

void xTSeriatedBuff::GetSeriatedData(std::vector<char>& out) const {
  get_seriated_data(0, size(), out);
}

void xTSeriatedBuff::Clear() { clear_data(); }

void xTSeriatedBuff::get_seriated_data(unsigned first, unsigned last,
                                       std::vector<char>& out) const {
  for (unsigned i = first; i < last; ++i) {
    const sTSeriatedItem& item = impl_->items[i];
    const auto type = static_cast<unsigned char>(item.descriptor & 0xFF);
    const unsigned code = type & kSeriatedCodeMask;
    if (type & kSeriatedArrayFlag) {
      out.push_back(static_cast<char>(type));
      std::shared_ptr<const sTArrayRecord> rec = impl_->arrays[item.value];
      AppendU32(out, rec->count);
      AppendBytes(out, rec->data.get(),
                  static_cast<std::size_t>(rec->count) * rec->element_size);
      continue;
    }
    if (code == st_string || code == st_wstring) {
      out.push_back(static_cast<char>(type));
      AppendU32(out, item.length);
      const std::size_t unit = code == st_string ? 1 : 2;
      if (item.length > 0) {
        AppendBytes(out, reinterpret_cast<const void*>(item.value), item.length * unit);
      }
      continue;
    }
    const std::size_t n = SinglePayload(code);
    if (n == 0) throw serialize_error(kErrEncodeUnsupported);
    out.push_back(static_cast<char>(type));
    if (n == 8) {
      AppendBytes(out, reinterpret_cast<const void*>(item.value), 8);
    } else {
      // Inline values sit in the low bytes of the value word.
      const std::uint32_t v = static_cast<std::uint32_t>(item.value);
      AppendBytes(out, &v, n);
    }
  }
}

void xTSeriatedBuff::set_seriated_data(const char* first, const char* last) {
  if (first == nullptr || last == nullptr || last <= first) return;
  auto p = reinterpret_cast<const unsigned char*>(first);
  const auto end = reinterpret_cast<const unsigned char*>(last);
  xTSeriatedBuffImpl& impl = *impl_;

  while (p < end) {
    unsigned char b = *p++;
    const unsigned code = b & kSeriatedCodeMask;
    std::uint64_t left = static_cast<std::uint64_t>(end - p);

    if ((b & kSeriatedArrayFlag) == 0) {
      if (code == st_string || code == st_wstring) {
        if (left < 4) throw serialize_error(kErrDataBroken);
        const std::uint32_t n = ReadU32(p);
        p += 4;
        left -= 4;
        const std::uint64_t bytes = static_cast<std::uint64_t>(n) * (code == st_string ? 1 : 2);
        if (bytes > left) throw serialize_error(kErrDataBroken);
        if (code == st_string) {
          impl.add_string(impl.narrow, st_string, p, n);
        } else {
          impl.add_string(impl.wide, st_wstring, p, n);
        }
        p += bytes;
        continue;
      }
      const std::size_t n = SinglePayload(code);
      if (n > 0) {
        // Bits 6 and 7 of a single record carry no meaning and are dropped.
        if (left < n) throw serialize_error(kErrDataBroken);
        if (n == 8) {
          std::uint64_t bits;
          std::memcpy(&bits, p, 8);
          impl.add_slot(code, bits);
        } else {
          std::uint32_t v = 0;
          std::memcpy(&v, p, n);
          impl.add_inline(code, v);
        }
        p += n;
        continue;
      }
      // Codes 0, 14 and 23-31 read as an array when bit 7 is set.
      if ((b & 0x80) == 0) throw serialize_error(kErrUnsupportedType);
      b = static_cast<unsigned char>((b & 0x7F) | kSeriatedArrayFlag);
    }

    const std::uint32_t element_size = SeriatedElementSize(code);
    if (element_size == 0) throw serialize_error(kErrNonPlainType);
    if (left < 4) throw serialize_error(kErrDataBroken);
    const std::uint32_t count = ReadU32(p);
    p += 4;
    left -= 4;
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * element_size;
    if (bytes > left) throw serialize_error(kErrDataBroken);
    auto rec = xTSeriatedBuffImpl::make_array(element_size, count);
    if (bytes > 0) std::memcpy(rec->data.get(), p, bytes);
    // The type byte stays as received, bits 6 and 7 included, and goes out so.
    impl.add_array(b, std::move(rec));
    p += bytes;
  }
}

}  // namespace kel
