#include "backing_store/connection_secrets.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ombrix_encrypted_index::internal::backing_store {

namespace {

constexpr std::string_view kMask = "***";
// A URI inside a value inside a URI ... is followed this deep, no deeper.
constexpr int kMaxNesting = 4;

// Where a secret lies in the connection string, and how a library may have read it.
struct SecretSpan {
  enum Kind { kSettingValue, kUriParameter, kUriUserSecret };
  size_t begin;
  size_t end;
  Kind kind;
};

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

// libpq's own test: nothing before the scheme, not even a blank, and case as written.
bool IsLibpqUri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%70assword" is "password" to libpq. A '%' without two hex digits stays as it is.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A libpq value as libpq reads it: surrounding quotes dropped, each backslash taking the
// next character literally.
std::string Unescaped(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// End of a libpq value starting at `at`: a quoted value runs to its closing quote, a
// plain one to the next blank; a backslash takes the next character along in both.
size_t LibpqValueEnd(std::string_view text, size_t at) {
  const bool quoted = at < text.size() && text[at] == '\'';
  size_t i = quoted ? at + 1 : at;
  while (i < text.size() && (quoted ? text[i] != '\'' : !IsBlank(text[i]))) {
    i += text[i] == '\\' ? 2 : 1;
  }
  if (quoted && i < text.size()) ++i;  // the closing quote
  return std::min(i, text.size());
}

void UriSpans(std::string_view uri, size_t at, int depth, std::vector<SecretSpan>& spans);

// A value that holds a URI of its own (a quoted dbname, a query parameter) can carry
// a secret too, and a server's message may quote the value whole.
void NestedSpans(std::string_view value, size_t at, int depth, std::vector<SecretSpan>& spans) {
  if (depth < kMaxNesting && value.find("://") != std::string_view::npos) {
    UriSpans(value, at, depth + 1, spans);
  }
}

// "scheme://user:secret@host/db?sslpassword=secret": the secret of the user part and the
// value of every password parameter. `at` is the URI's position in the whole text.
void UriSpans(std::string_view uri, size_t at, int depth, std::vector<SecretSpan>& spans) {
  constexpr size_t kNone = std::string_view::npos;
  const size_t authority = uri.find("://") + 3;
  const size_t query = uri.find('?', authority);
  // The user part ends at the last '@' of the authority. An unencoded '/' or '?' in the
  // secret ends the authority early, so the search widens to the query and then to the
  // whole text: masking too much beats logging a secret.
  size_t user_end = kNone;
  for (size_t limit : {uri.find_first_of("/?", authority), query, kNone}) {
    const size_t found = uri.rfind('@', limit);
    if (found != kNone && found >= authority) {
      user_end = found;
      break;
    }
  }
  size_t rest = authority;
  if (user_end != kNone) {
    const size_t colon = uri.find(':', authority);
    if (colon < user_end) spans.push_back({at + colon + 1, at + user_end, SecretSpan::kUriUserSecret});
    rest = user_end + 1;
  }
  const size_t params = uri.find('?', rest);
  if (params == kNone) return;
  for (size_t pos = params + 1; pos < uri.size();) {
    const size_t end = std::min(uri.find('&', pos), uri.size());
    const size_t equals = uri.find('=', pos);
    if (equals < end) {
      if (IsPasswordKey(PercentDecoded(uri.substr(pos, equals - pos)))) {
        spans.push_back({at + equals + 1, at + end, SecretSpan::kUriParameter});
      } else {
        NestedSpans(uri.substr(equals + 1, end - equals - 1), at + equals + 1, depth, spans);
      }
    }
    pos = end + 1;
  }
}

// Settings of the libpq form ("key = value", blank-separated, values quoted or
// backslash-escaped) and of the Redis form ("key:value", comma-separated).
void SettingSpans(std::string_view text, std::vector<SecretSpan>& spans) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (IsBlank(text[pos]) || text[pos] == ',') {
      ++pos;
      continue;
    }
    const size_t key_start = pos;
    while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != '=' && text[pos] != ':' &&
           text[pos] != ',') {
      ++pos;
    }
    if (text.substr(pos).starts_with("://")) {
      // A URI where a setting should be (libpq refuses it and quotes it in its message).
      size_t token_end = pos;
      while (token_end < text.size() && !IsBlank(text[token_end])) ++token_end;
      UriSpans(text.substr(key_start, token_end - key_start), key_start, 1, spans);
      pos = token_end;
      continue;
    }
    const std::string_view key = text.substr(key_start, pos - key_start);
    size_t value = pos;
    while (value < text.size() && text[value] == ' ') ++value;
    if (value >= text.size() || (text[value] != '=' && text[value] != ':')) continue;
    const bool libpq = text[value++] == '=';
    if (libpq) {
      while (value < text.size() && IsBlank(text[value])) ++value;
    }
    const size_t value_end =
        libpq ? LibpqValueEnd(text, value) : std::min(text.find(',', value), text.size());
    if (IsPasswordKey(key)) {
      spans.push_back({value, value_end, SecretSpan::kSettingValue});
    } else {
      NestedSpans(text.substr(value, value_end - value), value, 0, spans);
    }
    pos = value_end;
  }
}

std::vector<SecretSpan> SecretSpans(std::string_view text) {
  std::vector<SecretSpan> spans;
  if (IsLibpqUri(text)) {
    UriSpans(text, 0, 0, spans);
  } else {
    SettingSpans(text, spans);
  }
  std::sort(spans.begin(), spans.end(),
            [](const SecretSpan& a, const SecretSpan& b) { return a.begin < b.begin; });
  return spans;
}

void AddPieces(std::string_view secret, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= secret.size()) {
    const size_t end = std::min(secret.find_first_of("@/?:", start), secret.size());
    const bool whole = start == 0 && end == secret.size();  // added already
    if (end > start && !whole) out.emplace_back(secret.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string MaskConnectionString(const std::string& connection_string) {
  std::string out;
  size_t copied = 0;
  for (const SecretSpan& span : SecretSpans(connection_string)) {
    if (span.begin < copied) {  // overlaps a secret already masked: widen that one
      copied = std::max(copied, span.end);
      continue;
    }
    out.append(connection_string, copied, span.begin - copied);
    out += kMask;
    copied = span.end;
  }
  out.append(connection_string, copied, std::string::npos);
  return out;
}

std::vector<std::string> ConnectionSecrets(const std::string& connection_string) {
  std::vector<std::string> secrets;
  for (const SecretSpan& span : SecretSpans(connection_string)) {
    const std::string_view raw =
        std::string_view(connection_string).substr(span.begin, span.end - span.begin);
    secrets.emplace_back(raw);
    switch (span.kind) {
      case SecretSpan::kSettingValue:
        secrets.push_back(Unescaped(raw));
        break;
      case SecretSpan::kUriParameter:
        secrets.push_back(PercentDecoded(raw));
        break;
      case SecretSpan::kUriUserSecret: {
        const std::string decoded = PercentDecoded(raw);
        secrets.push_back(decoded);
        AddPieces(raw, secrets);
        AddPieces(decoded, secrets);
        break;
      }
    }
  }
  std::erase(secrets, std::string());
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

std::string MaskSecrets(const std::string& message, const std::vector<std::string>& secrets) {
  // A library quotes a value between delimiters; a short piece of a secret inside a word
  // ("ss" in "address") is no quotation of it.
  const auto is_word = [&](size_t i) {
    return std::isalnum(static_cast<unsigned char>(message[i])) != 0;
  };
  std::vector<bool> hidden(message.size(), false);
  bool any = false;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 1)) {
      const size_t end = at + secret.size();
      if ((at > 0 && is_word(at - 1)) || (end < message.size() && is_word(end))) continue;
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                hidden.begin() + static_cast<std::ptrdiff_t>(end), true);
      any = true;
    }
  }
  if (!any) return message;
  std::string out;
  for (size_t i = 0; i < message.size(); ++i) {
    if (!hidden[i]) {
      out += message[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += kMask;
    }
  }
  return out;
}

}  // namespace ombrix_encrypted_index::internal::backing_store
