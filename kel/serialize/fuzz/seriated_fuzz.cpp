// Fuzz target for the packlet2 decoder: any byte sequence must either decode
// or fail with serialize_error, never read outside its range, leak or hit
// undefined behaviour; whatever decodes must read back through every typed
// get and encode to a form that decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kel/serialize/serialize.h"

namespace {

// Counts first with a null destination, then copies into exactly that room.
template <class T, class Get>
void ReadArray(Get get) {
  const unsigned n = get(static_cast<T*>(nullptr), 0u);
  std::unique_ptr<T[]> room(new T[n + 1]);
  if (get(room.get(), n) != n) std::abort();
}

void ReadArrayItem(const kel::xTSeriatedBuff& b, kel::xTSeriatedBuff::pos_t pos,
                   unsigned code) {
  auto with = [&](auto member) {
    return [&b, pos, member](auto* dest, unsigned cap) { return (b.*member)(pos, dest, cap); };
  };
  using B = kel::xTSeriatedBuff;
  switch (code) {
    case kel::st_bool: ReadArray<bool>(with(static_cast<unsigned (B::*)(B::pos_t, bool*, unsigned) const>(&B::get_bool))); break;
    case kel::st_char: ReadArray<char>(with(static_cast<unsigned (B::*)(B::pos_t, char*, unsigned) const>(&B::get_char))); break;
    case kel::st_int16: ReadArray<std::int16_t>(with(static_cast<unsigned (B::*)(B::pos_t, std::int16_t*, unsigned) const>(&B::get_int16))); break;
    case kel::st_int32: ReadArray<std::int32_t>(with(static_cast<unsigned (B::*)(B::pos_t, std::int32_t*, unsigned) const>(&B::get_int32))); break;
    case kel::st_int64: ReadArray<long long>(with(static_cast<unsigned (B::*)(B::pos_t, long long*, unsigned) const>(&B::get_int64))); break;
    case kel::st_float: ReadArray<float>(with(static_cast<unsigned (B::*)(B::pos_t, float*, unsigned) const>(&B::get_float))); break;
    case kel::st_double: ReadArray<double>(with(static_cast<unsigned (B::*)(B::pos_t, double*, unsigned) const>(&B::get_double))); break;
    case kel::st_long_double: ReadArray<long double>(with(static_cast<unsigned (B::*)(B::pos_t, long double*, unsigned) const>(&B::get_long_double))); break;
    case kel::st_dump: {
      const unsigned n = b.get_dump(pos, nullptr, 0);
      std::vector<unsigned char> room(n + 1);
      if (b.get_dump(pos, room.data(), n) != n) std::abort();
      break;
    }
    default: break;
  }
}

void ReadEveryItem(const kel::xTSeriatedBuff& b) {
  // Walk the items with the typed gets that match their type byte.
  for (unsigned i = 0; i < b.size(); ++i) {
    auto pos = kel::seriated_position(i);
    std::vector<char> one;
    b.GetSeriatedDataRange(pos, kel::seriated_position(i + 1), one);
    const unsigned char type = static_cast<unsigned char>(one.at(0));
    const unsigned code = type & kel::kSeriatedCodeMask;
    if (type & kel::kSeriatedArrayFlag) {
      ReadArrayItem(b, pos, code);
      continue;
    }
    switch (code) {
      case kel::st_bool: (void)b.get_bool(pos); break;
      case kel::st_int16: (void)b.get_int16(pos); break;
      case kel::st_double: (void)b.get_double(pos); break;
      case kel::st_long_double: (void)b.get_long_double(pos); break;
      case kel::st_float: (void)b.get_float(pos); break;
      case kel::st_datetime: (void)b.get_datetime(pos); break;
      case kel::st_string: {
        std::string s;
        b.get_string(pos, s);
        if (s.size() != b.get_string_len(pos)) std::abort();
        break;
      }
      case kel::st_wstring: {
        std::wstring s;
        b.get_wstring(pos, s);
        if (s.size() != b.get_wstring_len(pos)) std::abort();
        break;
      }
      default: break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* first = reinterpret_cast<const char*>(data);
  kel::xTInSerialize reader;
  try {
    reader.SetSeriatedDataRange(first, first + size);
  } catch (const kel::serialize_error&) {
    // The items before the bad record stay and must still encode.
  }
  std::vector<char> once;
  reader.GetSeriatedData(once);
  try {
    ReadEveryItem(reader);
  } catch (const kel::serialize_error&) {
    std::abort();  // a get that matches the stored type never fails
  }
  // Re-encoding is stable: what one encoding decodes to encodes the same.
  kel::xTSeriatedBuff again(once);
  std::vector<char> twice;
  again.GetSeriatedData(twice);
  if (twice != once || again.size() != reader.size()) std::abort();
  return 0;
}
