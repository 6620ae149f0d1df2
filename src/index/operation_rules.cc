#include "index/operation_rules.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>
#include <nlohmann/json.hpp>

namespace ombrix {

uint64_t AutomaticProbeCount(uint64_t top_k, uint64_t n_lists, uint64_t total_items) {
  if (total_items == 0) return 1;
  using Wide = unsigned __int128;
  constexpr Wide kMax = std::numeric_limits<uint64_t>::max();
  // 80 * top_k * n_lists fits 128 bits only while the first product stays below 2^71.
  Wide wanted = Wide{80} * top_k;
  if (n_lists != 0 && wanted > (~Wide{0}) / n_lists) return std::numeric_limits<uint64_t>::max();
  wanted *= n_lists;
  const Wide probes = wanted / total_items + (wanted % total_items != 0 ? 1 : 0);
  return probes > kMax ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(probes);
}

uint64_t AutomaticListCount(uint64_t vectors) {
  const uint64_t thousands = vectors / 1000;
  if (thousands == 0) return 0;
  uint64_t lists = 1;
  while (lists <= thousands / 2) lists *= 2;
  return lists;
}

bool IsNoFilter(const std::string& filters) {
  if (filters.empty()) return true;
  const nlohmann::json document = nlohmann::json::parse(filters, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return false;
  return document.is_null() || (document.is_object() && document.empty()) ||
         (document.is_array() && document.empty());
}

namespace {

constexpr std::string_view kMask = "***";

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Every setting whose name ends in "password", in any case: "password", "sslpassword",
// and whatever a driver adds later under such a name.
bool IsPasswordKey(std::string_view key) {
  constexpr std::string_view kSuffix = "password";
  if (key.size() < kSuffix.size()) return false;
  const std::string_view tail = key.substr(key.size() - kSuffix.size());
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kSuffix[i]) return false;
  }
  return true;
}

// End of a libpq value starting at `at`: a quoted value runs to its closing quote, a
// plain one to the next blank; a backslash takes the next character along in both.
size_t LibpqValueEnd(const std::string& text, size_t at) {
  const bool quoted = at < text.size() && text[at] == '\'';
  size_t i = quoted ? at + 1 : at;
  while (i < text.size() && (quoted ? text[i] != '\'' : !IsBlank(text[i]))) {
    i += text[i] == '\\' ? 2 : 1;
  }
  if (quoted && i < text.size()) ++i;  // the closing quote
  return std::min(i, text.size());
}

// "scheme://user:secret@host/db?sslpassword=secret": the secret of the user part and the
// value of every password parameter become "***".
std::string MaskUri(const std::string& uri) {
  std::string out = uri;
  const size_t authority = out.find("://") + 3;
  const size_t query = out.find('?', authority);
  // The user part ends at the last '@' of the authority. An unencoded '/' or '?' in the
  // secret ends the authority early, so the search widens to the query and then to the
  // whole text: masking too much beats logging a secret.
  size_t at = std::string::npos;
  for (size_t limit : {out.find_first_of("/?", authority), query, std::string::npos}) {
    at = out.rfind('@', limit == std::string::npos ? std::string::npos : limit);
    if (at != std::string::npos && at >= authority) break;
    at = std::string::npos;
  }
  size_t rest = authority;
  if (at != std::string::npos) {
    const size_t colon = out.find(':', authority);
    if (colon < at) {
      out.replace(colon + 1, at - colon - 1, kMask);
      rest = colon + 1 + kMask.size();
    }
  }
  const size_t params = out.find('?', rest);
  if (params == std::string::npos) return out;
  for (size_t pos = params + 1; pos < out.size();) {
    size_t end = std::min(out.find('&', pos), out.size());
    const size_t equals = out.find('=', pos);
    if (equals < end && IsPasswordKey(std::string_view(out).substr(pos, equals - pos))) {
      out.replace(equals + 1, end - equals - 1, kMask);
      end = equals + 1 + kMask.size();
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string MaskConnectionString(const std::string& connection_string) {
  if (connection_string.find("://") != std::string::npos) return MaskUri(connection_string);
  // Settings of the libpq form ("key = value", blank-separated, values quoted or
  // backslash-escaped) and of the Redis form ("key:value", comma-separated).
  const std::string& text = connection_string;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    if (IsBlank(text[pos]) || text[pos] == ',') {
      out += text[pos++];
      continue;
    }
    const size_t key_start = pos;
    while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != '=' && text[pos] != ':' &&
           text[pos] != ',') {
      ++pos;
    }
    const std::string_view key = std::string_view(text).substr(key_start, pos - key_start);
    size_t value = pos;
    while (value < text.size() && text[value] == ' ') ++value;
    if (value >= text.size() || (text[value] != '=' && text[value] != ':')) {
      out.append(text, key_start, pos - key_start);
      continue;
    }
    const bool libpq = text[value++] == '=';
    if (libpq) {
      while (value < text.size() && IsBlank(text[value])) ++value;
    }
    const size_t value_end =
        libpq ? LibpqValueEnd(text, value) : std::min(text.find(',', value), text.size());
    out.append(text, key_start, value - key_start);
    if (IsPasswordKey(key)) {
      out += kMask;
    } else {
      out.append(text, value, value_end - value);
    }
    pos = value_end;
  }
  return out;
}

std::optional<int> TeamSizeFor(std::optional<int32_t> cpu_threads) {
  const int32_t threads = cpu_threads.value_or(1);
  if (threads <= 0) return std::nullopt;
  return threads;
}

int32_t TelemetryCount(uint64_t count, uint64_t factor) {
  const unsigned __int128 product = static_cast<unsigned __int128>(count) * factor;
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  return product > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<int32_t>(product);
}

}  // namespace ombrix
