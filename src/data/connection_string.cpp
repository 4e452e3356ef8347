// Connection strings: choosing the driver and redacting passwords (see connection_string.h).
#include "data/connection_string.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#ifdef TALLYWEAVE_WITH_POSTGRES
#include "data/postgres_handle.h"
#endif

#include "support/text.h"

namespace tallyweave::data {
namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The scheme of "scheme://...", lower-cased; empty when the text is not written as a URI.
std::string UriScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (text.substr(i, 3) != "://") return {};
  return support::AsciiLowered(text.substr(0, i));
}

// Whether libpq reads `key` as a keyword of a connection string. The list is libpq's own
// (PQconninfoParse of an empty string gives every option it knows), read once; a library built
// without libpq knows no keyword.
bool IsLibpqKeyword(std::string_view key) {
#ifdef TALLYWEAVE_WITH_POSTGRES
  static const std::vector<std::string> keywords = [] {
    std::vector<std::string> known;
    char* error = nullptr;
    const PgConninfoHandle options(PQconninfoParse("", &error));
    PQfreemem(error);
    if (options == nullptr) return known;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
      known.emplace_back(option->keyword);
    }
    return known;
  }();
  return std::find(keywords.begin(), keywords.end(), key) != keywords.end();
#else
  (void)key;
  return false;
#endif
}

// Whether the text begins like a libpq keyword string: a known keyword, optional blanks, "=".
bool LooksLikeLibpqKeywords(std::string_view text) {
  if (text.find(';') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) {
    ++i;
  }
  const std::string_view key = text.substr(0, i);
  while (i < text.size() && IsAsciiSpace(text[i])) ++i;
  return i < text.size() && text[i] == '=' && IsLibpqKeyword(key);
}

// A value written for libpq: bare when it can be, else single-quoted with \ and ' escaped.
std::string LibpqValue(std::string_view value) {
  const bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return IsAsciiSpace(c) || c == '\'' || c == '\\';
  });
  if (plain) return std::string(value);
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// The libpq keyword of a key of the PostgreSQL provider form; empty for keys libpq has no use
// for (Provider, Persist Security Info and the like). Values pass as they are written, so
// several hosts are written as libpq takes them: "Host=a,b;Port=5432,5433" (one port for all, or
// one for each host, in the same order).
std::string LibpqKeywordOf(const std::string& key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kAliases = {{
      {"host", "host"},
      {"server", "host"},
      {"data source", "host"},
      {"port", "port"},
      {"database", "dbname"},
      {"initial catalog", "dbname"},
      {"user id", "user"},
      {"uid", "user"},
      {"user", "user"},
      {"user name", "user"},
      {"password", "password"},
      {"pwd", "password"},
      {"target session attributes", "target_session_attrs"},
      {"target session attrs", "target_session_attrs"},
  }};
  for (const auto& [alias, keyword] : kAliases) {
    if (key == alias) return std::string(keyword);
  }
  if (IsLibpqKeyword(key)) return key;
  return {};
}

std::string PostgresConninfo(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string conninfo;
  for (const auto& [key, value] : pairs) {
    const std::string keyword = LibpqKeywordOf(support::AsciiLowered(key));
    if (keyword.empty()) continue;
    if (!conninfo.empty()) conninfo += ' ';
    conninfo += keyword + "=" + LibpqValue(value);
  }
  return conninfo;
}

bool IsSecretKey(std::string_view key) {
  // "Password", "PWD", libpq's "sslpassword", Jet's "Jet OLEDB:Database Password" and the like.
  const std::string lower = support::AsciiLowered(TrimAscii(key));
  return lower == "pwd" || lower.ends_with("password");
}

// Redacts "user:password@" and "?password=" of a URI.
std::string RedactUri(std::string_view text) {
  std::string out(text);
  const size_t authority = out.find("://") + 3;
  // As libpq reads it: the user and password run up to the first "@" that comes before any "/",
  // so a password may hold "?" or "#" unescaped.
  const size_t at = out.find_first_of("@/", authority);
  if (at != std::string::npos && out[at] == '@') {
    const size_t colon = out.find(':', authority);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // libpq reads the parameters after "?" as "key=value" pairs separated by "&" only: a "#" is
  // part of a value, not the start of a fragment.
  // The "?" is looked for after the user and password, which may have held one.
  const size_t credentials_end = out.find_first_of("@/", authority);
  const bool has_credentials = credentials_end != std::string::npos && out[credentials_end] == '@';
  size_t query = out.find('?', has_credentials ? credentials_end : authority);
  if (query == std::string::npos) return out;
  size_t i = query + 1;
  while (i < out.size()) {
    size_t end = out.find('&', i);
    if (end == std::string::npos) end = out.size();
    const size_t eq = out.find('=', i);
    if (eq != std::string::npos && eq < end && IsSecretKey(out.substr(i, eq - i))) {
      out.replace(eq + 1, end - eq - 1, "***");
      end = eq + 4;
    }
    i = end + 1;
  }
  return out;
}

// Redacts password values of a "key=value;..." text, leaving everything else as written.
std::string RedactProviderForm(std::string_view text) {
  std::string out;
  for (const ProviderPart& part : ReadProviderParts(text)) {
    out.append(part.key);
    if (part.has_value) {
      out += '=';
      if (IsSecretKey(part.key)) {
        out += "***";
      } else {
        out.append(part.written_value);
      }
    }
    if (part.ends_with_semicolon) out += ';';
  }
  return out;
}

// Redacts password values of a libpq keyword string ("password = 'x y'" included).
std::string RedactLibpqForm(std::string_view text) {
  std::string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (IsAsciiSpace(text[i])) {
      out += text[i++];
      continue;
    }
    size_t key_end = i;
    while (key_end < n && !IsAsciiSpace(text[key_end]) && text[key_end] != '=') ++key_end;
    size_t eq = key_end;
    while (eq < n && IsAsciiSpace(text[eq])) ++eq;
    if (eq >= n || text[eq] != '=') {
      out.append(text.substr(i, key_end - i));
      i = key_end;
      continue;
    }
    size_t v = eq + 1;
    while (v < n && IsAsciiSpace(text[v])) ++v;
    size_t value_end = v;
    if (v < n && text[v] == '\'') {
      value_end = v + 1;
      while (value_end < n && text[value_end] != '\'') {
        value_end += text[value_end] == '\\' ? 2 : 1;
      }
      value_end = std::min(value_end + 1, n);
    } else {
      // As libpq reads an unquoted value: a backslash takes the next character, a blank too.
      while (value_end < n && !IsAsciiSpace(text[value_end])) {
        value_end += text[value_end] == '\\' ? 2 : 1;
      }
      value_end = std::min(value_end, n);
    }
    out.append(text.substr(i, v - i));
    if (IsSecretKey(text.substr(i, key_end - i))) {
      out += "***";
    } else {
      out.append(text.substr(v, value_end - v));
    }
    i = value_end;
  }
  return out;
}

}  // namespace

// Cuts the text at each ";" that is not inside a quoted value; see ProviderPart.
std::vector<ProviderPart> ReadProviderParts(std::string_view text) {
  std::vector<ProviderPart> parts;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    ProviderPart part;
    size_t key_end = i;
    while (key_end < n && text[key_end] != '=' && text[key_end] != ';') ++key_end;
    part.key = text.substr(i, key_end - i);
    if (key_end >= n || text[key_end] == ';') {
      part.ends_with_semicolon = key_end < n;
      parts.push_back(std::move(part));
      i = key_end + 1;
      continue;
    }
    part.has_value = true;
    size_t v = key_end + 1;
    while (v < n && IsAsciiSpace(text[v])) ++v;
    size_t value_end = v;
    if (v < n && (text[v] == '"' || text[v] == '\'')) {
      const char quote = text[v];
      value_end = v + 1;
      while (value_end < n) {
        if (text[value_end] == quote) {
          if (value_end + 1 < n && text[value_end + 1] == quote) {
            part.value += quote;
            value_end += 2;
            continue;
          }
          ++value_end;
          break;
        }
        part.value += text[value_end++];
      }
      while (value_end < n && text[value_end] != ';') ++value_end;
    } else {
      while (value_end < n && text[value_end] != ';') ++value_end;
      part.value = std::string(TrimAscii(text.substr(v, value_end - v)));
    }
    part.written_value = text.substr(key_end + 1, value_end - key_end - 1);
    part.ends_with_semicolon = value_end < n;
    parts.push_back(std::move(part));
    i = value_end + 1;
  }
  return parts;
}

// The parts that have a value and a key that is not blank.
std::vector<std::pair<std::string, std::string>> SplitProviderPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (ProviderPart& part : ReadProviderParts(text)) {
    const std::string_view key = TrimAscii(part.key);
    if (part.has_value && !key.empty()) pairs.emplace_back(std::string(key), std::move(part.value));
  }
  return pairs;
}

// Decides the driver: explicit forms first, then an existing file, then key=value forms; text
// with no "=" at all is taken as the path of an SQLite file.
ConnectionTarget ParseConnectionString(std::string_view connection_string) {
  const std::string_view text = TrimAscii(connection_string);
  if (text.empty()) return {ConnectionKind::kEmpty, {}};
  if (support::StartsWithAsciiNoCase(text, "sqlite:")) {
    std::string_view path = text.substr(7);
    if (path.substr(0, 3) == "///") path.remove_prefix(2);  // sqlite:///abs/path
    return {ConnectionKind::kSqlite, std::string(path)};
  }
  const std::string scheme = UriScheme(text);
  if (!scheme.empty()) {
    if (scheme == "postgresql" || scheme == "postgres") {
      return {ConnectionKind::kPostgres, std::string(text)};
    }
    return {ConnectionKind::kUnknown, {}};
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::path(std::string(text)), ec)) {
    return {ConnectionKind::kSqlite, std::string(text)};
  }
  if (text.find('=') == std::string_view::npos) return {ConnectionKind::kSqlite, std::string(text)};
  if (LooksLikeLibpqKeywords(text)) return {ConnectionKind::kPostgres, std::string(text)};

  const auto pairs = SplitProviderPairs(text);
  std::string provider;
  std::string data_source;
  for (const auto& [key, value] : pairs) {
    const std::string lower = support::AsciiLowered(key);
    if (lower == "provider") provider = support::AsciiLowered(TrimAscii(value));
    if (lower == "data source") data_source = value;
  }
  if (provider.starts_with("sqlite")) return {ConnectionKind::kSqlite, data_source};
  if (provider.starts_with("postgres") || provider == "pgsql") {
    return {ConnectionKind::kPostgres, PostgresConninfo(pairs)};
  }
  return {ConnectionKind::kUnknown, {}};
}

// Redacts by the form of the text: URI, provider form (it has ";") or libpq keywords.
std::string RedactConnectionString(std::string_view connection_string) {
  if (!UriScheme(TrimAscii(connection_string)).empty()) return RedactUri(connection_string);
  if (connection_string.find(';') != std::string_view::npos) {
    return RedactProviderForm(connection_string);
  }
  if (connection_string.find('=') != std::string_view::npos) {
    return RedactLibpqForm(connection_string);
  }
  return std::string(connection_string);
}

}  // namespace tallyweave::data
