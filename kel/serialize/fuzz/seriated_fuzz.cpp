// Fuzz target for the packlet2 decoder: any byte sequence must either decode
// or fail with serialize_error, never read outside its range, leak or hit
// undefined behaviour; whatever decodes must read back through every typed
// get (the one that matches each item succeeds, every other one fails with
// serialize_error) and encode to a form that decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kel/serialize/serialize.h"

namespace {

using B = kel::xTSeriatedBuff;
using Pos = B::pos_t;

// One typed get: the type byte it reads (array gets compare only the code
// bits), and the call.
struct sTGet {
  unsigned char code;
  bool array;
  std::function<void(const B&, Pos)> read;
};

// Counts first with a null destination, then copies into exactly that room,
// and once more into a room one element short, which must fail.
template <class T>
std::function<void(const B&, Pos)> ArrayGet(unsigned (B::*get)(Pos, T*, unsigned) const) {
  return [get](const B& b, Pos pos) {
    const unsigned n = (b.*get)(pos, nullptr, 0);
    std::vector<T> room(n + 1);
    if ((b.*get)(pos, room.data(), n) != n) std::abort();
    if (n > 0) {
      try {
        (b.*get)(pos, room.data(), n - 1);
        std::abort();
      } catch (const kel::serialize_error&) {
      }
    }
  };
}

// get_bool and get_dump take bool* and void*, which std::vector cannot hold
// as the others do.
std::function<void(const B&, Pos)> BoolArrayGet() {
  return [](const B& b, Pos pos) {
    const unsigned n = b.get_bool(pos, nullptr, 0);
    std::unique_ptr<bool[]> room(new bool[n + 1]);
    if (b.get_bool(pos, room.get(), n) != n) std::abort();
  };
}

std::function<void(const B&, Pos)> DumpGet() {
  return [](const B& b, Pos pos) {
    const unsigned n = b.get_dump(pos, nullptr, 0);
    std::vector<unsigned char> room(n + 1);
    if (b.get_dump(pos, room.data(), n) != n) std::abort();
  };
}

template <class R>
std::function<void(const B&, Pos)> Single(R (B::*get)(Pos) const) {
  return [get](const B& b, Pos pos) { (void)(b.*get)(pos); };
}

const std::vector<sTGet>& Gets() {
  static const std::vector<sTGet> gets = {
      {kel::st_bool, false, Single(&B::get_bool)},
      {kel::st_char, false, Single(&B::get_char)},
      {kel::st_byte, false, Single(&B::get_byte)},
      {kel::st_wchar_t, false, Single(&B::get_wchar_t)},
      {kel::st_int16, false, Single(&B::get_int16)},
      {kel::st_uint16, false, Single(&B::get_uint16)},
      {kel::st_int32, false, Single(&B::get_int32)},
      {kel::st_uint32, false, Single(&B::get_uint32)},
      {kel::st_int64, false, Single(&B::get_int64)},
      {kel::st_uint64, false, Single(&B::get_uint64)},
      {kel::st_float, false, Single(&B::get_float)},
      {kel::st_double, false, Single(&B::get_double)},
      {kel::st_long_double, false, Single(&B::get_long_double)},
      {kel::st_timeperiod, false, Single(&B::get_timeperiod)},
      {kel::st_timeperiod, false, Single(&B::get_timeperiod_val)},
      {kel::st_time, false, Single(&B::get_time)},
      {kel::st_time, false, Single(&B::get_time_val)},
      {kel::st_date, false, Single(&B::get_date)},
      {kel::st_date, false, Single(&B::get_date_val)},
      {kel::st_datetime, false, Single(&B::get_datetime)},
      {kel::st_datetime, false,
       [](const B& b, Pos pos) {
         std::int32_t first, second;
         b.get_datetime_val(pos, first, second);
       }},
      {kel::st_chronointerval, false, Single(&B::get_chronointerval)},
      {kel::st_chronointerval, false, Single(&B::get_chronointerval_val)},
      {kel::st_chrono, false, Single(&B::get_chrono)},
      {kel::st_chrono, false, Single(&B::get_chrono_val)},
      {kel::st_string, false,
       [](const B& b, Pos pos) {
         std::string s;
         b.get_string(pos, s);
         const char* p = b.get_string(pos);
         if (s.size() != b.get_string_len(pos) || (p == nullptr) != s.empty()) std::abort();
         if (!s.empty() && std::string(p, s.size()) != s) std::abort();
       }},
      {kel::st_wstring, false,
       [](const B& b, Pos pos) {
         std::wstring s;
         b.get_wstring(pos, s);
         const std::uint16_t* p = b.get_wstring(pos);
         if (s.size() != b.get_wstring_len(pos) || (p == nullptr) != s.empty()) std::abort();
         for (std::size_t k = 0; k < s.size(); ++k) {
           if (static_cast<wchar_t>(p[k]) != s[k]) std::abort();
         }
       }},
      {kel::st_bool, true, BoolArrayGet()},
      {kel::st_char, true, ArrayGet<char>(&B::get_char)},
      {kel::st_byte, true, ArrayGet<unsigned char>(&B::get_byte)},
      {kel::st_wchar_t, true, ArrayGet<std::uint16_t>(&B::get_wchar_t)},
      {kel::st_int16, true, ArrayGet<std::int16_t>(&B::get_int16)},
      {kel::st_uint16, true, ArrayGet<std::uint16_t>(&B::get_uint16)},
      {kel::st_int32, true, ArrayGet<std::int32_t>(&B::get_int32)},
      {kel::st_uint32, true, ArrayGet<std::uint32_t>(&B::get_uint32)},
      {kel::st_int64, true, ArrayGet<std::int64_t>(&B::get_int64)},
      {kel::st_int64, true, ArrayGet<long long>(&B::get_int64)},
      {kel::st_uint64, true, ArrayGet<std::uint64_t>(&B::get_uint64)},
      {kel::st_uint64, true, ArrayGet<unsigned long long>(&B::get_uint64)},
      {kel::st_float, true, ArrayGet<float>(&B::get_float)},
      {kel::st_double, true, ArrayGet<double>(&B::get_double)},
      {kel::st_long_double, true, ArrayGet<long double>(&B::get_long_double)},
      {kel::st_dump, true, DumpGet()},
  };
  return gets;
}

// Every get on every item: the matching ones must succeed, the others fail
// with serialize_error. Mismatches throw, which is slow under the fuzzer, so
// they are tried on the first item only, and the gets past the end on short
// buffers only.
void ReadEveryItem(const B& b) {
  for (unsigned i = 0; i < b.size(); ++i) {
    const Pos pos = kel::seriated_position(i);
    std::vector<char> one;
    b.GetSeriatedDataRange(pos, kel::seriated_position(i + 1), one);
    const auto type = static_cast<unsigned char>(one.at(0));
    const bool array = (type & kel::kSeriatedArrayFlag) != 0;
    for (const sTGet& get : Gets()) {
      const bool matches =
          get.array == array && (array ? (type & kel::kSeriatedCodeMask) == get.code : type == get.code);
      if (!matches && i > 0) continue;
      try {
        get.read(b, pos);
        if (!matches) std::abort();
      } catch (const kel::serialize_error&) {
        if (matches) std::abort();  // a get that matches the stored type never fails
      }
    }
  }
  // Past the last item every get fails.
  if (b.size() > 1) return;
  for (const sTGet& get : Gets()) {
    try {
      get.read(b, b.end());
      std::abort();
    } catch (const kel::serialize_error&) {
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
  ReadEveryItem(reader);
  // Re-encoding is stable: what one encoding decodes to encodes the same.
  kel::xTSeriatedBuff again(once);
  std::vector<char> twice;
  again.GetSeriatedData(twice);
  if (twice != once || again.size() != reader.size()) std::abort();
  return 0;
}
