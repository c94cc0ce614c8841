// The key holder and the processor key reader; see processor_key.h.
#include "platform/registry/processor_key.h"

#include <cstring>

namespace kel {

xTRegKey::~xTRegKey() {
  if (key_ != nullptr) RegCloseKey(key_);
}

LONG xTRegKey::Open(HKEY parent, const wchar_t* sub_key) {
  if (key_ != nullptr) {
    RegCloseKey(key_);
    key_ = nullptr;
  }
  return RegOpenKeyExW(parent, sub_key, 0, KEY_QUERY_VALUE, &key_);
}

bool xTRegKey::QueryValue(const wchar_t* name, unsigned long expected_type, std::vector<char>& data) const {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != expected_type) return false;
  data.assign(size, '\0');
  if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  data.resize(size);
  return true;
}

}  // namespace kel

namespace registry {

namespace {

constexpr const wchar_t* kProcessorKey = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

// Characters up to the first NUL or the end of the data.
std::wstring SzText(const std::vector<char>& data) {
  std::size_t units = data.size() / sizeof(wchar_t);
  std::wstring text(units, L'\0');
  if (units > 0) std::memcpy(text.data(), data.data(), units * sizeof(wchar_t));
  return text.substr(0, text.find(L'\0'));
}

std::wstring TextValue(const kel::xTRegKey& key, const wchar_t* name) {
  std::vector<char> data;
  return key.QueryValue(name, REG_SZ, data) ? SzText(data) : std::wstring();
}

}  // namespace

bool ReadProcessorKey(kel::sTProcessorKey& key) {
  kel::xTRegKey reg;
  if (reg.Open(HKEY_LOCAL_MACHINE, kProcessorKey) != ERROR_SUCCESS) return false;
  std::vector<char> data;
  if (reg.QueryValue(L"ProcessorNameString", REG_SZ, data)) {
    key.has_name = true;
    key.name = SzText(data);
    return true;
  }
  key.vendor = TextValue(reg, L"VendorIdentifier");
  if (reg.QueryValue(L"~MHz", REG_DWORD, data) && data.size() >= sizeof(DWORD)) {
    DWORD value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    key.mhz = value;
  }
  key.identifier = TextValue(reg, L"Identifier");
  return true;
}

void InstallProcessorKeyReader() { kel::SetProcessorKeyReader(ReadProcessorKey); }

}  // namespace registry
