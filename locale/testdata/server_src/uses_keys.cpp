// Planted: one lookup of a key that no package has; the others exist.
#include <string>
std::wstring a() { return tarn::LocalizedText("db_open"); }
std::wstring b() { return vox::LocalizedText("tarnval2", "planted_missing_key"); }
std::wstring c() { return vox::LocalizedText("socksyserr", code_text); }
std::string d() { return tarn::LocalizedTextNarrow( "cant_find_idapi" ); }
