// Turns the catalogue's text files (messages/*.txt, one per language) into
// the enum of message identifiers and the table compiled into sa_messages.
//
//   message-compiler <header.h> <table.cpp> <file.txt>...
//
// The English file (@language 1033) defines the keys and their order; every
// other file may only use its keys. A malformed file stops the build with
// "file:line: what" on standard error and exit status 1. Each output is
// written only when its content changes, so that a change of a translation
// rebuilds the table alone and not everything that includes the header.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "durev/Nls.h"

namespace {

// Carries one finished message up to main, so no parsing function has to return an error value.
struct Failure {
  std::string what;
};

struct Entry {
  std::string key;
  std::u32string text;
  // Kept so that main can point at the exact line of a key the English file lacks.
  int line;
};

struct LanguageFile {
  std::string path;
  uint32_t langId = 0;
  std::vector<Entry> entries;
};

[[noreturn]] void Fail(const std::string& path, int line, const std::string& what) {
  throw Failure{path + ":" + std::to_string(line) + ": " + what};
}

// UTF-8 to code points, refusing malformed sequences, surrogates and
// overlong forms.
std::u32string DecodeUtf8(const std::string& s, const std::string& path, int line) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07;
    } else {
      Fail(path, line, "not UTF-8");
    }
    for (int k = 1; k <= extra; ++k) {
      // A sequence cut short by the end of the line is refused here, before any byte past the end
      // is read.
      if (i + k >= s.size()) Fail(path, line, "not UTF-8");
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) Fail(path, line, "not UTF-8");
      // Example: E2 82 AC starts as 0x2, becomes (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C =
      // 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point each length may carry: C0 80 decodes to 0, below 0x80, so that
    // overlong form is refused.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      Fail(path, line, "not UTF-8");
    out += cp;
    i += extra + 1;
  }
  return out;
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  // When a first non-blank character exists a last one does too, so the length is never negative.
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool IsKey(const std::string& s) {
  // Only ASCII letters and digits pass in the default locale: "FsCorrupted" is a key,
  // "fsCorrupted" and "Fs_Corrupted" are not.
  if (s.empty() || !(std::isupper(static_cast<unsigned char>(s[0])))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

std::u32string Unescape(const std::u32string& s, const std::string& path, int line) {
  std::u32string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != U'\\') {
      // A raw tab or other control character must be written as an escape; "\t" is the only way to
      // get a tab.
      if (s[i] < 0x20) Fail(path, line, "control character in a text");
      out += s[i];
      continue;
    }
    // The pre-increment moves onto the escape letter; a lone trailing backslash has none.
    if (++i == s.size()) Fail(path, line, "'\\' at the end of a text");
    switch (s[i]) {
      case U'n':
        out += U'\n';
        break;
      case U't':
        out += U'\t';
        break;
      // Trimming strips outer spaces before unescaping, so "\s" is the only way to keep a leading
      // or trailing space.
      case U's':
        out += U' ';
        break;
      case U'\\':
        out += U'\\';
        break;
      default:
        // Masking to 7 bits keeps the message ASCII when a non-ASCII letter follows the backslash.
        Fail(path, line, "unknown escape '\\" + std::string(1, char(s[i] & 0x7F)) + "'");
    }
  }
  return out;
}

LanguageFile Parse(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, 0, "cannot be read");
  LanguageFile file;
  file.path = path;
  std::map<std::string, int> seen;
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    // A UTF-8 byte order mark is removed only from the first line.
    if (line == 1 && raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);
    const std::string text = Trim(raw);
    // Blank and '#' lines are skipped everywhere, before the header too.
    if (text.empty() || text[0] == '#') continue;
    // As long as langId is still 0, no header has been read, so the first meaningful line must be
    // the header.
    if (file.langId == 0) {
      std::istringstream header(text);
      std::string word, rest;
      uint32_t id = 0;
      // Reading one more word succeeding means something trails the identifier, which is refused.
      if (!(header >> word >> id) || word != "@language" || (header >> rest))
        Fail(path, line, "expected the header \"@language <identifier>\"");
      if (std::find(std::begin(Nls::kLanguages), std::end(Nls::kLanguages), id) ==
          std::end(Nls::kLanguages))
        Fail(path, line, "language " + std::to_string(id) + " is not one of the 22");
      file.langId = id;
      continue;
    }
    // Only the first '=' splits, so a text may itself contain '='.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) Fail(path, line, "expected \"Key = text\"");
    const std::string key = Trim(text.substr(0, eq));
    if (!IsKey(key)) Fail(path, line, "bad key '" + key + "' (letters and digits, capital first)");
    // seen keeps the line of each key's first use so that the duplicate's message can name it.
    if (auto [at, fresh] = seen.emplace(key, line); !fresh)
      Fail(path, line, "key " + key + " again (first on line " + std::to_string(at->second) + ")");
    const std::u32string value =
        Unescape(DecodeUtf8(Trim(text.substr(eq + 1)), path, line), path, line);
    // A language leaves a text out by omitting the key, never by giving it an empty value.
    if (value.empty()) Fail(path, line, "empty text for " + key);
    file.entries.push_back({key, value, line});
  }
  // A file holding only comments and blank lines ends here.
  if (file.langId == 0) Fail(path, line, "no \"@language <identifier>\" header");
  return file;
}

// A u"" literal: printable ASCII as it stands, everything else as a
// universal character name (no hex escape runs into a following digit).
std::string Literal(const std::u32string& text) {
  std::string out = "u\"";
  char buffer[16];
  for (char32_t c : text) {
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += char(c);
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      std::snprintf(buffer, sizeof buffer, c > 0xFFFF ? "\\U%08X" : "\\u%04X", unsigned(c));
      out += buffer;
    }
  }
  return out + "\"";
}

void WriteIfChanged(const std::string& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // An unchanged output is left untouched, keeping its timestamp so dependants are not
      // rebuilt.
      if (old == content) return;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // The flush reports a failed write that operator<< alone would leave unseen.
  if (!out.flush()) throw Failure{path + ": cannot be written"};
}

std::string Header(const LanguageFile& english) {
  std::string h =
      "// Generated from messages/*.txt by message-compiler; edit those files instead.\n"
      "#pragma once\n#include <cstddef>\n#include <cstdint>\n\nnamespace Msg {\n\n"
      "// One identifier per key of messages/en.txt, in its order.\n"
      "enum class Id : uint16_t {\n";
  // Enumerators follow the English file's order, so each Id's value is its column in the table.
  for (const Entry& e : english.entries) h += "  " + e.key + ",\n";
  h += "};\n\ninline constexpr size_t kCount = " + std::to_string(english.entries.size()) +
       ";\n\n}  // namespace Msg\n";
  return h;
}

std::string Table(const std::vector<LanguageFile>& files, const LanguageFile& english) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < english.entries.size(); ++i) index[english.entries[i].key] = i;
  std::string t =
      "// Generated from messages/*.txt by message-compiler; edit those files instead.\n"
      "#include \"messages/MessageTable.h\"\n\nnamespace Msg::Table {\n\n";
  t += "const char* const kKeys[kCount] = {\n";
  for (const Entry& e : english.entries) t += "    \"" + e.key + "\",\n";
  t += "};\n\n";
  t += "const char16_t* const kTexts[std::size(Nls::kLanguages)][kCount] = {\n";
  // Rows follow Nls::kLanguages and not the order of the arguments; a language without a file gets
  // a row of nullptr.
  for (uint32_t langId : Nls::kLanguages) {
    std::vector<const Entry*> row(english.entries.size(), nullptr);
    for (const LanguageFile& f : files) {
      if (f.langId != langId) continue;
      // index.at cannot miss here because main has already refused every key the English file
      // lacks.
      for (const Entry& e : f.entries) row[index.at(e.key)] = &e;
    }
    t += "    {  // " + std::to_string(langId) + "\n";
    for (const Entry* e : row) t += "        " + (e ? Literal(e->text) : "nullptr") + ",\n";
    t += "    },\n";
  }
  t += "};\n\n}  // namespace Msg::Table\n";
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 keeps a usage error apart from status 1 for a malformed file.
  if (argc < 4) {
    std::fputs("usage: message-compiler <header.h> <table.cpp> <file.txt>...\n", stderr);
    return 2;
  }
  try {
    std::vector<LanguageFile> files;
    const LanguageFile* english = nullptr;
    // Every file is parsed before any cross-file check, and the first malformed one stops
    // everything.
    for (int i = 3; i < argc; ++i) files.push_back(Parse(argv[i]));
    std::map<uint32_t, std::string> byLanguage;
    for (const LanguageFile& f : files) {
      if (auto [at, fresh] = byLanguage.emplace(f.langId, f.path); !fresh)
        Fail(f.path, 1,
             "language " + std::to_string(f.langId) + " again (also " + at->second + ")");
      // This points into files, which is not grown after this loop.
      if (f.langId == Nls::kEnglish) english = &f;
    }
    if (!english) throw Failure{"no English file (@language 1033)"};
    std::map<std::string, bool> keys;
    // The map serves only as a set of the English keys.
    for (const Entry& e : english->entries) keys[e.key] = true;
    for (const LanguageFile& f : files)
      for (const Entry& e : f.entries)
        if (!keys.count(e.key))
          Fail(f.path, e.line, "key " + e.key + " is not in the English file");
    // Both outputs are built only after all checks pass, so a failure leaves both files as they
    // were.
    WriteIfChanged(argv[1], Header(*english));
    WriteIfChanged(argv[2], Table(files, *english));
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s\n", f.what.c_str());
    return 1;
  }
  return 0;
}
